// The player's arithmetic, apart from the DOM: configuration, the camera of a
// step, step-change durations, the flight curve and which key goes where.
import { finiteNumber } from './slides.js';

export const FIT_FRACTION = 0.85;
export const FAR_DISTANCE = 2500;
export const ROTATION_WEIGHT = 30;
export const FLIGHT_ZOOM_OUT = 0.15;
export const DRAG_THRESHOLD_PX = 3;
export const RESIZE_QUIET_MS = 200;
export const RESIZE_TRANSITION_MS = 400;

const DEFAULTS = { width: 1400, height: 900, maxScale: 10, minScale: 0, perspective: 1200 };

// Each member of `settings` replaces its default; a zero width, height or
// perspective also takes the default (it would divide by zero).
export function playerConfig(settings) {
  const s = settings && typeof settings === 'object' ? settings : {};
  const pick = (key, zeroIsDefault) => {
    const v = finiteNumber(s[key], DEFAULTS[key], 0);
    return zeroIsDefault && v === 0 ? DEFAULTS[key] : v;
  };
  return {
    width: pick('width', true),
    height: pick('height', true),
    maxScale: pick('maxScale', false),
    minScale: pick('minScale', false),
    perspective: pick('perspective', true),
  };
}

export function windowScale(config, viewW, viewH) {
  let scale = Math.min(viewH / config.height, viewW / config.width);
  if (config.maxScale && scale > config.maxScale) scale = config.maxScale;
  if (config.minScale && scale < config.minScale) scale = config.minScale;
  return scale;
}

// step: {x, y, scale, rot, w, h} from its data attributes and rendered size.
export function cameraFor(step, config, viewW, viewH) {
  const s = step.scale || 1;
  const fitW = step.w > 0 ? (viewW * FIT_FRACTION) / (step.w * s) : Infinity;
  const fitH = step.h > 0 ? (viewH * FIT_FRACTION) / (step.h * s) : Infinity;
  const scale = Math.min(fitW, fitH, windowScale(config, viewW, viewH) / s);
  return { x: -step.x, y: -step.y, rot: -step.rot, scale };
}

export function cameraDistance(a, b) {
  return Math.sqrt((b.x - a.x) ** 2 + (b.y - a.y) ** 2 + (Math.abs(b.rot - a.rot) * ROTATION_WEIGHT) ** 2);
}

const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));
export const stepDuration = (distance) => clamp(distance * 0.5, 800, 5000);
export const freeFlightDuration = (distance) => clamp(distance * 0.3, 800, 3000);

export function positionEasing(p) {
  const q = Math.min(1, p / 0.85);
  return q < 0.5 ? 2 * q * q : 1 - (2 - 2 * q) ** 2 / 2;
}
export const scaleEasing = (p) => (1 - Math.cos(Math.PI * p)) / 2;
export const rotationEasing = (p) => 1 - (1 - p) ** 3;
export const bezier = (a, m, b, e) => (1 - e) ** 2 * a + 2 * (1 - e) * e * m + e ** 2 * b;

export function flightMidpoint(from, to, zoomOut) {
  return {
    x: (from.x + to.x) / 2,
    y: (from.y + to.y) / 2,
    scale: zoomOut * Math.min(from.scale, to.scale),
    rot: (from.rot + to.rot) / 2,
  };
}

// The camera at progress p (0..1) of a flight from `from` through `mid` to `to`.
export function flightCamera(from, mid, to, p) {
  const e = positionEasing(p);
  return {
    x: bezier(from.x, mid.x, to.x, e),
    y: bezier(from.y, mid.y, to.y, e),
    scale: bezier(from.scale, mid.scale, to.scale, scaleEasing(p)),
    rot: bezier(from.rot, mid.rot, to.rot, rotationEasing(p)),
  };
}

// Where a key takes the player, outside edit mode: {go: index}, {close},
// {fullscreen}, {edit}, or null for a key it leaves alone.
export function keyCommand(ev, { current, count, mode, canClose, canFullscreen }) {
  const { key } = ev;
  const plain = !ev.ctrlKey && !ev.metaKey;
  if (key === 'Escape') return mode === 'fullscreen' && canClose ? { close: true } : null;
  if (key === 'f' && plain) return mode === 'embedded' && canFullscreen ? { fullscreen: true } : null;
  if (count === 0 && key !== 'e') return null;
  if (key === 'ArrowRight' || key === 'ArrowDown' || key === ' ' || key === 'PageDown') {
    return { go: current + 1 >= count ? 0 : current + 1 };
  }
  if (key === 'ArrowLeft' || key === 'ArrowUp' || key === 'PageUp') {
    return { go: current <= 0 ? count - 1 : current - 1 };
  }
  if (/^[0-9]$/.test(key) && plain && !ev.altKey) {
    return { go: clamp(Math.round((Number(key) / 10) * (count - 1)), 0, count - 1) };
  }
  if (key === 'e' && plain) return { edit: true };
  return null;
}

export function progressPercent(index, count) {
  return count > 1 ? (index / (count - 1)) * 100 : 0;
}
