// Presentation documents turned into the HTML of player steps. Decks arrive
// from peers, so nothing in a slide is trusted: every text is escaped, every
// number is coerced to a bounded finite value, tones and languages come from
// closed sets, and images load only from the application's own media URLs.

export const toneColors = Object.freeze({
  familiar: { bg: 'rgba(25, 20, 15, 0.95)', border: 'rgba(200, 160, 100, 0.15)', heading: '#ccaa66', emphasis: '#ccaa66', label: '#554' },
  tension: { bg: 'rgba(25, 12, 12, 0.95)', border: 'rgba(255, 80, 60, 0.15)', heading: '#ee6655', emphasis: '#ee6655', label: '#543' },
  positive: { bg: 'rgba(10, 22, 18, 0.95)', border: 'rgba(80, 200, 150, 0.15)', heading: '#55ccaa', emphasis: '#55ccaa', label: '#354' },
  technical: { bg: 'rgba(10, 16, 28, 0.95)', border: 'rgba(100, 180, 255, 0.15)', heading: '#88bbee', emphasis: '#88bbee', label: '#345' },
  open: { bg: 'rgba(12, 22, 22, 0.95)', border: 'rgba(100, 200, 200, 0.15)', heading: '#77ccbb', emphasis: '#77ccbb', label: '#345' },
  creative: { bg: 'rgba(18, 12, 25, 0.95)', border: 'rgba(160, 120, 255, 0.15)', heading: '#aa88ff', emphasis: '#aa88ff', label: '#336' },
  faded: { bg: 'rgba(15, 15, 18, 0.95)', border: 'rgba(255, 255, 255, 0.06)', heading: '#777', emphasis: '#777', label: '#443' },
  honest: { bg: 'rgba(20, 18, 15, 0.95)', border: 'rgba(200, 180, 140, 0.12)', heading: '#bbaa88', emphasis: '#bbaa88', label: '#554' },
  neutral: { bg: 'rgba(15, 18, 22, 0.95)', border: 'rgba(255, 255, 255, 0.08)', heading: '#bbb', emphasis: '#ccc', label: '#444' },
});

// Image sources a deck may name: the media server and the app's own scheme.
export const MEDIA_URL_PREFIXES = Object.freeze(['http://127.0.0.1:9123/', 'tessra://']);

// Canvas coordinates, scales and sizes beyond this are no deck anyone drew.
const COORD_LIMIT = 1e6;

const HTML_ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

export function escapeHtml(value) {
  if (value === undefined || value === null) return '';
  return String(value).replace(/[&<>"']/g, (c) => HTML_ESCAPES[c]);
}

// A finite number within [min, max], else the fallback.
export function finiteNumber(value, fallback, min = -COORD_LIMIT, max = COORD_LIMIT) {
  const n = typeof value === 'number' ? value : typeof value === 'string' && value.trim() !== '' ? Number(value) : NaN;
  if (!Number.isFinite(n)) return fallback;
  return Math.min(max, Math.max(min, n));
}

export function toneOf(name) {
  return typeof name === 'string' && Object.hasOwn(toneColors, name) ? toneColors[name] : toneColors.neutral;
}

export function safeImageSrc(src) {
  if (typeof src !== 'string') return null;
  return MEDIA_URL_PREFIXES.some((p) => src.startsWith(p)) ? src : null;
}

// Escaped text with **emphasis**, `code` and line breaks.
export function inlineMarkup(text) {
  if (text === undefined || text === null) return '';
  return escapeHtml(text)
    .replace(/\*\*([^\n]+?)\*\*/g, '<span class="em">$1</span>')
    .replace(/`([^`]+?)`/g, '<code>$1</code>')
    .replace(/\n/g, '<br>');
}

const list = (v) => (Array.isArray(v) ? v : []);
const obj = (v) => (v && typeof v === 'object' && !Array.isArray(v) ? v : {});

const STEP_CLASSES = {
  'title-screen': 'step title-screen',
  'group-label': 'step group-label',
  statement: 'step statement',
  card: 'step tone-card',
  code: 'step tone-card code-card',
  compare: 'step tone-card compare-card',
  numbers: 'step tone-card numbers-card',
  bars: 'step tone-card bars-card',
  image: 'step image-slide',
};
const TONE_CARDS = new Set(['card', 'code', 'compare', 'numbers', 'bars']);

const KIND_LABELS = {
  'title-screen': 'Title screen',
  'group-label': 'Section label',
  statement: 'Statement',
  card: 'Card',
  code: 'Code',
  compare: 'Comparison',
  numbers: 'Numbers',
  bars: 'Bar chart',
  image: 'Image',
};

// What the slide list calls a slide's kind: a known one by its name, another as its
// words ("my-kind" reads "My kind"), none as "?".
export function slideKindLabel(type) {
  if (typeof type !== 'string' || type === '') return '?';
  if (Object.prototype.hasOwnProperty.call(KIND_LABELS, type)) return KIND_LABELS[type];
  const words = type.replace(/[-_]+/g, ' ').trim();
  return words ? words[0].toUpperCase() + words.slice(1) : '?';
}

const TITLE_STYLE = {
  title: 'font-size: 80px; font-weight: 900; color: #fff; white-space: nowrap;',
  rotatedTitle: 'font-size: 140px; font-weight: 900; color: #aaa; letter-spacing: -4px; white-space: nowrap;',
  subtitle: 'font-size: 50px; color: #444; margin: 30px 0; white-space: nowrap;',
  small: 'font-size: 100px; font-weight: 300; color: #556; letter-spacing: -2px; white-space: nowrap;',
};

function titleLine(line, rotated) {
  const text = typeof line === 'string' ? line : '';
  let size = 'subtitle';
  let rest = text;
  if (text.startsWith('### ')) [size, rest] = ['small', text.slice(4)];
  else if (text.startsWith('## ')) [size, rest] = ['subtitle', text.slice(3)];
  else if (text.startsWith('# ')) [size, rest] = [rotated ? 'rotatedTitle' : 'title', text.slice(2)];
  return `<h1 style="${TITLE_STYLE[size]}">${inlineMarkup(rest)}</h1>`;
}

const paragraphs = (texts) => list(texts).map((t) => `<p>${inlineMarkup(t)}</p>`).join('');
const ITEM_STYLES = new Set(['strike', 'check', 'cross']);

function languageClass(language) {
  return typeof language === 'string' && /^[A-Za-z0-9_+-]{1,32}$/.test(language) ? ` class="language-${language}"` : '';
}

function barColour(tone) {
  return tone.border.includes('0.15') ? tone.border.replace('0.15', '0.5') : tone.border;
}

function content(kind, e, rotated, tone) {
  switch (kind) {
    case 'title-screen':
      return list(e.lines).map((l) => titleLine(l, rotated)).join('\n');
    case 'group-label':
      return (
        list(e.lines).map((l) => `<h1 style="color: ${tone.label};">${inlineMarkup(l)}</h1>`).join('') +
        (e.subtitle !== undefined && e.subtitle !== null ? `<div class="group-sub">${inlineMarkup(e.subtitle)}</div>` : '')
      );
    case 'statement':
      return (
        `<h1 style="color: ${tone.heading};">${inlineMarkup(e.heading)}</h1>` +
        (e.body !== undefined && e.body !== null ? `<p style="--tone-emphasis: ${tone.emphasis};">${inlineMarkup(e.body)}</p>` : '')
      );
    case 'card': {
      const items = list(e.items).map((raw) => {
        const it = obj(raw);
        const cls = ITEM_STYLES.has(it.style) ? ` class="${it.style}"` : '';
        const tag = it.tag !== undefined && it.tag !== null ? `<span class="tag">${inlineMarkup(it.tag)}</span>` : '';
        return `<li${cls}><span>${inlineMarkup(it.text)}</span>${tag}</li>`;
      });
      return (
        `<h2>${inlineMarkup(e.heading)}</h2>` +
        paragraphs(e.body) +
        (items.length ? `<ul class="items">${items.join('')}</ul>` : '') +
        paragraphs(e.footer)
      );
    }
    case 'code': {
      const code = obj(e.code);
      return (
        `<h2>${inlineMarkup(e.heading)}</h2>` +
        (e.subtitle !== undefined && e.subtitle !== null ? `<div class="subtitle">${inlineMarkup(e.subtitle)}</div>` : '') +
        `<pre><code${languageClass(code.language)}>${escapeHtml(code.source)}</code></pre>` +
        paragraphs(e.body)
      );
    }
    case 'compare': {
      const cols = obj(e.columns);
      const header =
        '<div class="row row-header">' +
        (cols.label !== undefined && cols.label !== null ? `<span class="topic">${escapeHtml(cols.label)}</span>` : '') +
        `<span class="before">${escapeHtml(cols.before)}</span><span class="after">${escapeHtml(cols.after)}</span></div>`;
      const rows = list(e.rows).map((raw) => {
        const r = obj(raw);
        const topic = r.label !== undefined && r.label !== null ? `<span class="topic">${inlineMarkup(r.label)}</span>` : '';
        return `<div class="row">${topic}<span class="before">${inlineMarkup(r.before)}</span><span class="after">${inlineMarkup(r.after)}</span></div>`;
      });
      return `<h2>${inlineMarkup(e.heading)}</h2>${header}${rows.join('')}`;
    }
    case 'numbers': {
      const cols = obj(e.columns);
      const header = `<div class="row row-header"><span class="label"></span><span class="old">${escapeHtml(cols.old)}</span><span class="new">${escapeHtml(cols.new)}</span></div>`;
      const rows = list(e.rows).map((raw) => {
        const r = obj(raw);
        return (
          `<div class="row${r.total ? ' row-total' : ''}"><span class="label">${inlineMarkup(r.label)}</span>` +
          (r.old !== undefined && r.old !== null ? `<span class="old">${inlineMarkup(r.old)}</span>` : '') +
          (r.new !== undefined && r.new !== null ? `<span class="new">${inlineMarkup(r.new)}</span>` : '') +
          '</div>'
        );
      });
      const note = e.note !== undefined && e.note !== null ? `<p class="note">${inlineMarkup(e.note)}</p>` : '';
      return `<h2>${inlineMarkup(e.heading)}</h2>${header}${rows.join('')}${note}`;
    }
    case 'bars': {
      const colour = barColour(tone);
      const bars = list(e.bars).map((raw) => {
        const b = obj(raw);
        const width = finiteNumber(b.width, 0, 0, 100);
        return (
          `<div class="bar-row"><span class="bar-label">${inlineMarkup(b.label)}</span>` +
          `<span class="bar-track"><span class="bar-fill" style="width: ${width}%; background: ${colour};">${inlineMarkup(b.value)}</span></span></div>`
        );
      });
      return `<h2 style="color: ${tone.heading};">${inlineMarkup(e.heading)}</h2>${bars.join('')}`;
    }
    case 'image': {
      const src = safeImageSrc(e.src);
      const width = finiteNumber(e.imageWidth, null, 1, 100000);
      return (
        `<img${src ? ` src="${escapeHtml(src)}"` : ''} alt="${escapeHtml(e.alt)}"` +
        (width !== null ? ` style="width: ${width}px;"` : '') +
        '>'
      );
    }
    default:
      return '';
  }
}

function stepHtml(raw) {
  const slide = obj(raw);
  const e = obj(slide.element);
  const pos = obj(slide.position);
  const kind = typeof e.type === 'string' && Object.hasOwn(STEP_CLASSES, e.type) ? e.type : null;
  const tone = toneOf(e.tone);
  const scale = finiteNumber(pos.scale, 1, 1e-6);
  const rotate = finiteNumber(pos.rotateZ, 0);
  const width = finiteNumber(slide.width, null, 0, 100000);

  const attrs = [];
  if (slide.id !== undefined && slide.id !== null) attrs.push(`id="${escapeHtml(slide.id)}"`);
  attrs.push(`class="${kind ? STEP_CLASSES[kind] : 'step'}"`);
  attrs.push(`data-x="${finiteNumber(pos.x, 0)}"`, `data-y="${finiteNumber(pos.y, 0)}"`);
  if (scale !== 1) attrs.push(`data-scale="${scale}"`);
  if (rotate !== 0) attrs.push(`data-rotate-z="${rotate}"`);

  let style = '';
  if (TONE_CARDS.has(kind)) {
    const parts = [
      `background: ${tone.bg}`,
      'border-radius: 16px',
      `border: 1px solid ${tone.border}`,
      'padding: 40px',
      `--tone-heading: ${tone.heading}`,
      `--tone-emphasis: ${tone.emphasis}`,
    ];
    if (width !== null) parts.push(`width: ${width}px`);
    style = parts.join('; ');
  } else if (kind === 'image') {
    style = 'text-align: center; width: 900px; padding: 0; display: flex; justify-content: center; align-items: center;';
  } else if (width !== null) {
    style = `width: ${width}px`;
  }
  if (style) attrs.push(`style="${style}"`);

  return `<div ${attrs.join(' ')}>\n${kind ? content(kind, e, rotate !== 0, tone) : ''}\n</div>`;
}

// All steps of a presentation, then the overview step when it has one.
export function slidesToHtml(presentation) {
  const p = obj(presentation);
  let html = list(p.slides).map(stepHtml).join('\n\n');
  if (p.overview && typeof p.overview === 'object') {
    const o = p.overview;
    const scale = finiteNumber(o.scale, 20, 1e-6);
    html += `\n\n<div id="overview" class="step" data-x="${finiteNumber(o.x, 0)}" data-y="${finiteNumber(o.y, 0)}" data-scale="${scale}"></div>`;
  }
  return html;
}

const TONE = '.step.tone-card';
export const slideStyles = `
${TONE} h2 { font-size: 36px; font-weight: 700; color: var(--tone-heading); margin-bottom: 16px; }
${TONE} p { font-size: 22px; line-height: 1.7; color: #999; }
${TONE} p + p { margin-top: 16px; }
${TONE} .em, .step.statement .em { color: var(--tone-emphasis); font-weight: 600; }
${TONE} code { font-family: 'JetBrains Mono', monospace; font-size: 15px; background: rgba(255,255,255,0.06); padding: 1px 6px; border-radius: 3px; }
${TONE} ul.items { list-style: none; }
${TONE} ul.items li { padding: 8px 0; font-size: 20px; color: #aaa; border-bottom: 1px solid rgba(255,255,255,0.05); display: flex; align-items: baseline; gap: 16px; }
${TONE} ul.items li:last-child { border-bottom: none; }
${TONE} ul.items .tag { font-size: 13px; font-family: 'JetBrains Mono', monospace; background: rgba(255,255,255,0.05); color: var(--tone-heading); padding: 1px 6px; border-radius: 3px; }
${TONE} ul.items li.check::before { content: '\\2713  '; color: var(--tone-heading); white-space: pre; }
${TONE} ul.items li.cross::before { content: '\\00D7  '; color: var(--tone-heading); white-space: pre; }
${TONE} ul.items li.strike { color: #555; text-decoration: line-through; }
.code-card .subtitle { font-size: 18px; color: #556; margin-bottom: 16px; }
.code-card pre { font-size: 15px; line-height: 1.6; padding: 20px; border-radius: 10px; background: rgba(0,0,0,0.4) !important; border: 1px solid rgba(255,255,255,0.06); margin: 16px 0; overflow: hidden; }
.code-card pre code { background: none; padding: 0; }
.compare-card .row { display: flex; align-items: baseline; gap: 16px; padding: 12px 0; font-size: 19px; }
.compare-card .row-header { font-size: 14px; font-family: 'JetBrains Mono', monospace; text-transform: uppercase; color: #555; }
.compare-card .topic { width: 160px; flex: none; color: #666; font-size: 16px; }
.compare-card .before { flex: 1; color: #996655; }
.compare-card .after { flex: 1; color: #55aa88; }
.numbers-card .row { display: flex; align-items: baseline; padding: 8px 0; }
.numbers-card .label { flex: 1.2; color: #999; font-size: 19px; }
.numbers-card .old, .numbers-card .new { flex: 0.8; text-align: right; font-size: 16px; font-family: 'JetBrains Mono', monospace; }
.numbers-card .old { color: #aa7744; }
.numbers-card .new { color: #55cc99; }
.numbers-card .row-total { border-top: 2px solid rgba(255,255,255,0.1); font-weight: bold; }
.numbers-card .row-total .label { color: #ccc; }
.numbers-card .row-total .old { color: #ee7755; }
.numbers-card .row-total .new { color: #55cc99; }
.numbers-card .note { font-size: 16px; color: #555; font-style: italic; margin-top: 16px; }
.bars-card .bar-row { display: flex; align-items: center; gap: 16px; margin-bottom: 14px; }
.bars-card .bar-label { width: 180px; flex: none; font-size: 17px; color: #999; text-align: right; }
.bars-card .bar-track { flex: 1; height: 28px; border-radius: 6px; background: rgba(255,255,255,0.04); overflow: hidden; }
.bars-card .bar-fill { display: flex; align-items: center; height: 100%; padding: 0 10px; font-size: 13px; font-family: 'JetBrains Mono', monospace; color: #eee; white-space: nowrap; }
.step.statement { text-align: center; width: 1400px; }
.step.statement h1 { font-size: 64px; font-weight: 900; line-height: 1.2; }
.step.statement p { font-size: 28px; font-weight: 300; color: #888; margin-top: 24px; }
.step.group-label h1 { font-size: 160px; letter-spacing: -4px; }
`;
