import { describe, expect, it, vi } from 'vitest';
import { fireEvent, render } from '@testing-library/react';
import { PresentationPlayer } from './PresentationPlayer.jsx';
import {
  cameraDistance,
  cameraFor,
  flightCamera,
  flightMidpoint,
  keyCommand,
  playerConfig,
  progressPercent,
  stepDuration,
  windowScale,
} from '../../lib/slides-player.js';

const deck = (n, gap = 1000) => ({
  slides: Array.from({ length: n }, (_, i) => ({
    position: { x: i * gap, y: 0 },
    element: { type: 'statement', heading: `Slide ${i + 1}` },
  })),
});

function play(data, props = {}) {
  const view = render(<PresentationPlayer data={data} {...props} />);
  const container = view.container.querySelector('.presentation-viewer');
  const steps = () => Array.from(container.querySelectorAll('.step'));
  const active = () => steps().findIndex((s) => s.classList.contains('active'));
  const key = (k, extra = {}) => fireEvent.keyDown(container, { key: k, ...extra });
  return { ...view, container, steps, active, key };
}

describe('player arithmetic', () => {
  const ctx = (current, count) => ({ current, count, mode: 'fullscreen', canClose: true, canFullscreen: true });
  it.each([
    ['ArrowRight', 0, 5, { go: 1 }],
    ['ArrowDown', 4, 5, { go: 0 }],
    [' ', 2, 5, { go: 3 }],
    ['PageDown', 2, 5, { go: 3 }],
    ['ArrowLeft', 0, 5, { go: 4 }],
    ['ArrowUp', -1, 5, { go: 4 }],
    ['PageUp', 3, 5, { go: 2 }],
    ['0', 3, 5, { go: 0 }],
    ['9', 0, 5, { go: 4 }],
    ['5', 0, 5, { go: 2 }],
    ['e', 0, 5, { edit: true }],
    ['Escape', 0, 5, { close: true }],
    ['x', 0, 5, null],
    ['ArrowRight', -1, 0, null],
  ])('%j from %i of %i', (k, current, count, want) => {
    expect(keyCommand({ key: k }, ctx(current, count))).toEqual(want);
  });

  it('ignores keys with modifiers and keys that belong to the other mode', () => {
    expect(keyCommand({ key: '3', ctrlKey: true }, ctx(0, 5))).toBeNull();
    expect(keyCommand({ key: '3', altKey: true }, ctx(0, 5))).toBeNull();
    expect(keyCommand({ key: 'e', metaKey: true }, ctx(0, 5))).toBeNull();
    expect(keyCommand({ key: 'f' }, ctx(0, 5))).toBeNull();
    const embedded = { current: 0, count: 5, mode: 'embedded', canClose: true, canFullscreen: true };
    expect(keyCommand({ key: 'Escape' }, embedded)).toBeNull();
    expect(keyCommand({ key: 'f' }, embedded)).toEqual({ fullscreen: true });
  });

  it('fits steps to the viewport and bounds the window scale', () => {
    const config = playerConfig({ width: 0, maxScale: 0.5, perspective: NaN });
    expect(config).toEqual({ width: 1400, height: 900, maxScale: 0.5, minScale: 0, perspective: 1200 });
    expect(windowScale(playerConfig({}), 1400, 900)).toBe(1);
    expect(windowScale(config, 2800, 1800)).toBe(0.5);
    const cam = cameraFor({ x: 100, y: 50, rot: 10, scale: 1, w: 2000, h: 100 }, playerConfig({}), 1400, 900);
    expect(cam).toEqual({ x: -100, y: -50, rot: -10, scale: (1400 * 0.85) / 2000 });
    // The empty overview step gets the window scale over its own scale.
    expect(cameraFor({ x: 0, y: 0, rot: 0, scale: 20, w: 0, h: 0 }, playerConfig({}), 1400, 900).scale).toBe(1 / 20);
  });

  it('times near changes and flies far ones through a zoomed-out midpoint', () => {
    const a = { x: 0, y: 0, scale: 1, rot: 0 };
    const near = { x: -1000, y: 0, scale: 1, rot: 0 };
    const far = { x: -3000, y: 0, scale: 2, rot: 0 };
    expect(stepDuration(cameraDistance(a, near))).toBe(800);
    expect(stepDuration(cameraDistance(a, far))).toBe(1500);
    expect(stepDuration(cameraDistance(a, { x: 0, y: 0, scale: 1, rot: 1000 }))).toBe(5000);
    const mid = flightMidpoint(a, far, 0.15);
    expect(mid).toEqual({ x: -1500, y: 0, scale: 0.15, rot: 0 });
    expect(flightCamera(a, mid, far, 0)).toEqual(a);
    expect(flightCamera(a, mid, far, 1)).toEqual(far);
    expect(flightCamera(a, mid, far, 0.5).scale).toBeLessThan(1);
    expect(progressPercent(2, 5)).toBe(50);
    expect(progressPercent(0, 1)).toBe(0);
  });
});

describe('PresentationPlayer', () => {
  it('steps through five slides by keys, wrapping at both ends', () => {
    const p = play(deck(5));
    expect(p.steps().map((s) => s.id)).toEqual(['step-1', 'step-2', 'step-3', 'step-4', 'step-5']);
    expect(p.active()).toBe(0);
    expect(p.steps()[1].classList.contains('future')).toBe(true);
    p.key('ArrowLeft');
    expect(p.active()).toBe(4);
    p.key('ArrowRight');
    expect(p.active()).toBe(0);
    p.key(' ');
    p.key('PageDown');
    expect(p.active()).toBe(2);
    expect(p.steps()[0].classList.contains('past')).toBe(true);
    expect(p.container.querySelector('.presentation-progress').style.width).toBe('50%');
    p.key('9');
    expect(p.active()).toBe(4);
    expect(p.steps().filter((s) => s.classList.contains('active'))).toHaveLength(1);
  });

  it('keeps the progress bar at zero with one step', () => {
    const p = play(deck(1));
    p.key('ArrowRight');
    expect(p.active()).toBe(0);
    expect(p.container.querySelector('.presentation-progress').style.width).toBe('');
  });

  it('makes Space the pan key in edit mode and Escape only leave edit mode', () => {
    const onClose = vi.fn();
    const p = play(deck(3), { onClose });
    p.key('e');
    expect(p.container.classList.contains('edit-mode')).toBe(true);
    p.key(' ');
    p.key('ArrowRight');
    expect(p.active()).toBe(0);
    p.key('Escape');
    expect(p.container.classList.contains('edit-mode')).toBe(false);
    expect(onClose).not.toHaveBeenCalled();
    p.key(' ');
    expect(p.active()).toBe(1);
    p.key('Escape');
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it('embedded: Escape does nothing, f and double click ask for full screen', () => {
    const onClose = vi.fn();
    const onFullscreen = vi.fn();
    const p = play(deck(2), { mode: 'embedded', onClose, onFullscreen });
    expect(p.container.classList.contains('presentation-embedded')).toBe(true);
    expect(p.container.querySelector('.presentation-close')).toBeNull();
    p.key('Escape');
    p.key('f');
    fireEvent.doubleClick(p.container);
    expect(onClose).not.toHaveBeenCalled();
    expect(onFullscreen).toHaveBeenCalledTimes(2);
  });

  it('ends on the overview step and removes its styles when it goes away', () => {
    const p = play({ ...deck(2), overview: { x: 500, y: 0 } });
    expect(p.steps().map((s) => s.id)).toEqual(['step-1', 'step-2', 'overview']);
    p.key('ArrowLeft');
    expect(p.steps()[p.active()].id).toBe('overview');
    expect(p.container.querySelector('style')).not.toBeNull();
    const style = p.container.querySelector('style');
    p.unmount();
    expect(style.isConnected).toBe(false);
  });

  it('swallows the click that ends a drag', () => {
    const p = play(deck(3));
    const target = p.steps()[2];
    fireEvent.mouseDown(p.container, { button: 0, clientX: 10, clientY: 10 });
    fireEvent.mouseMove(window, { clientX: 60, clientY: 10 });
    fireEvent.mouseUp(window);
    fireEvent.click(target);
    expect(p.active()).toBe(0);
  });
});
