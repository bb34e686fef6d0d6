import { describe, expect, it } from 'vitest';
import { inlineMarkup, slidesToHtml, toneColors } from './slides.js';

// Renders into a detached element so the test sees what the player would.
function render(presentation) {
  const div = document.createElement('div');
  div.innerHTML = slidesToHtml(presentation);
  return div;
}

const at = (element, extra = {}) => ({ id: 's', position: { x: 0, y: 0 }, element, ...extra });

describe('inlineMarkup', () => {
  it('marks emphasis and code, breaks lines, and shows tags as text', () => {
    expect(inlineMarkup('**Key** `x`')).toBe('<span class="em">Key</span> <code>x</code>');
    expect(inlineMarkup('a\nb')).toBe('a<br>b');
    expect(inlineMarkup('<b>"x" & \'y\'</b>')).toBe('&lt;b&gt;&quot;x&quot; &amp; &#39;y&#39;&lt;/b&gt;');
    expect(inlineMarkup(undefined)).toBe('');
  });
});

describe('slidesToHtml', () => {
  it('lays out steps with positions, scale, rotation and the overview', () => {
    const div = render({
      slides: [
        at({ type: 'title-screen', lines: ['# Big', '## Sub'] }, { position: { x: 10, y: 20, scale: 2, rotateZ: 90 } }),
        { position: { x: 1, y: 2, scale: 1, rotateZ: 0 }, element: { type: 'statement', heading: 'S' } },
      ],
      overview: { x: 5, y: 6 },
    });
    const steps = div.querySelectorAll('.step');
    expect(steps).toHaveLength(3);
    const [title, statement, overview] = steps;
    expect(title.className).toBe('step title-screen');
    expect(title.dataset).toMatchObject({ x: '10', y: '20', scale: '2', rotateZ: '90' });
    expect(title.querySelectorAll('h1')[0].getAttribute('style')).toContain('font-size: 140px');
    expect(title.querySelectorAll('h1')[1].getAttribute('style')).toContain('font-size: 50px');
    expect(statement.hasAttribute('id')).toBe(false);
    expect(statement.hasAttribute('data-scale')).toBe(false);
    expect(statement.hasAttribute('data-rotate-z')).toBe(false);
    expect(overview.id).toBe('overview');
    expect(overview.dataset.scale).toBe('20');
  });

  it('draws each kind with its classes and tone', () => {
    const div = render({
      slides: [
        at({ type: 'card', heading: 'H', tone: 'tension', items: [{ text: 'a', style: 'check', tag: 't' }] }, { width: 700 }),
        at({ type: 'code', heading: 'C', code: { language: 'typescript', source: 'let a = 1 < 2;' } }),
        at({ type: 'bars', heading: 'B', tone: 'neutral', bars: [{ label: 'l', width: 40, value: '40' }] }),
        at({ type: 'bars', heading: 'B', tone: 'positive', bars: [{ label: 'l', width: 40, value: '40' }] }),
        at({ type: 'numbers', heading: 'N', columns: { old: 'o', new: 'n' }, rows: [{ label: 'x', new: '1', total: true }] }),
        at({ type: 'mystery', heading: 'nothing' }),
      ],
    });
    const [card, code, barsNeutral, barsPositive, numbers, other] = div.querySelectorAll('.step');
    expect(card.className).toBe('step tone-card');
    expect(card.getAttribute('style')).toContain(`background: ${toneColors.tension.bg}`);
    expect(card.getAttribute('style')).toContain('width: 700px');
    expect(card.querySelector('li.check .tag').textContent).toBe('t');
    expect(code.querySelector('pre code.language-typescript').textContent).toBe('let a = 1 < 2;');
    expect(barsNeutral.querySelector('.bar-fill').style.background).toBe('rgba(255, 255, 255, 0.08)');
    expect(barsPositive.querySelector('.bar-fill').style.background).toBe('rgba(80, 200, 150, 0.5)');
    expect(numbers.querySelector('.row-total .old')).toBeNull();
    expect(other.className).toBe('step');
    expect(other.textContent.trim()).toBe('');
  });

  // A deck from a peer must not run script, load from elsewhere or break the layout.
  it('leaves hostile fields inert', () => {
    const evil = '"><img src=x onerror=alert(1)><script>alert(2)</script>';
    const div = render({
      slides: [
        {
          id: evil,
          position: { x: NaN, y: '1e400', scale: 'Infinity', rotateZ: '" onmouseover="alert(3)' },
          width: '100px; background: url(http://evil.example/)',
          element: { type: 'card', tone: 'x; background: url(http://evil.example/)', heading: evil, body: [evil], items: [{ text: evil, style: '" onclick="x', tag: evil }] },
        },
        at({ type: 'code', heading: 'c', code: { language: '"><script>alert(4)</script>', source: '</code><script>alert(5)</script>' } }),
        at({ type: 'bars', bars: [{ label: 'l', width: '50%; background: url(http://evil.example/)', value: 'v' }, { width: 1e308 }] }),
        at({ type: 'image', src: 'javascript:alert(6)', alt: evil, imageWidth: '1px; position: fixed' }),
        at({ type: 'image', src: 'https://evil.example/track.png' }),
        at({ type: 'image', src: 'http://127.0.0.1:9123@evil.example/x.png' }),
        at({ type: 'image', src: 'data:image/svg+xml,<svg onload=alert(7)>' }),
        at({ type: 'image', src: 'http://127.0.0.1:9123/image/ab/720p', imageWidth: 300 }),
        at({ type: 'image', src: 'tessra://image/ab/720p' }),
        { position: { x: 1e300, y: -1e300 }, element: { type: 'statement', heading: 'far' } },
      ],
      overview: { x: 'x" onload="alert(8)', scale: NaN },
    });
    expect(div.querySelector('script')).toBeNull();
    for (const el of div.querySelectorAll('*')) {
      for (const attr of el.attributes) {
        expect(attr.name.startsWith('on')).toBe(false);
        expect(attr.value).not.toMatch(/evil\.example|javascript:|data:/);
      }
      expect(el.getAttribute('style') || '').not.toMatch(/url\(/);
    }
    const steps = div.querySelectorAll('.step');
    expect(steps[0].id).toBe(evil);
    expect(steps[0].querySelector('h2').textContent).toBe(evil);
    for (const step of steps) {
      for (const key of ['x', 'y', 'scale', 'rotateZ']) {
        if (step.dataset[key] === undefined) continue;
        const n = Number(step.dataset[key]);
        expect(Number.isFinite(n)).toBe(true);
        expect(Math.abs(n)).toBeLessThanOrEqual(1e6);
      }
    }
    expect(steps[0].getAttribute('style')).toContain(`background: ${toneColors.neutral.bg}`);
    expect(steps[0].querySelector('li').className).toBe('');
    expect(steps[1].querySelector('code').className).toBe('');
    expect(steps[1].querySelector('code').textContent).toBe('</code><script>alert(5)</script>');
    const fills = steps[2].querySelectorAll('.bar-fill');
    expect(fills[0].style.width).toBe('0%');
    expect(fills[1].style.width).toBe('100%');
    const imgs = div.querySelectorAll('img');
    expect(imgs).toHaveLength(6);
    expect(imgs[0].getAttribute('alt')).toBe(evil);
    expect(imgs[0].getAttribute('style')).toBeNull();
    expect(Array.from(imgs).map((i) => i.getAttribute('src'))).toEqual([
      null, null, null, null, 'http://127.0.0.1:9123/image/ab/720p', 'tessra://image/ab/720p',
    ]);
    expect(imgs[4].style.width).toBe('300px');
    const overview = div.querySelector('#overview');
    expect(overview.dataset).toMatchObject({ x: '0', scale: '20' });
  });
});

describe('slide kind names', () => {
  it.each([
    ['title-screen', 'Title'],
    ['group-label', 'Section'],
    ['bars', 'Bar chart'],
    ['compare', 'Comparison'],
    ['my-own_kind', 'My own kind'],
    [undefined, 'Unknown'],
    [7, 'Unknown'],
  ])('%s is shown as %s', async (type, name) => {
    const { slideKindName } = await import('./slides-document.js');
    expect(slideKindName({ element: { type } })).toBe(name);
  });
});
