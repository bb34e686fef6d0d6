// The player's canvas, driven directly rather than by React so that camera moves never
// re-render: the steps laid out on one canvas, a camera moving between them (or held
// free while the user pans and zooms), and the keys and pointer that steer it.
import Prism from 'prismjs';
import { slidesToHtml, slideStyles, finiteNumber } from '../../lib/slides.js';
import {
  DRAG_THRESHOLD_PX,
  FAR_DISTANCE,
  FLIGHT_ZOOM_OUT,
  RESIZE_QUIET_MS,
  RESIZE_TRANSITION_MS,
  cameraDistance,
  cameraFor,
  flightCamera,
  flightMidpoint,
  freeFlightDuration,
  keyCommand,
  playerConfig,
  progressPercent,
  stepDuration,
} from '../../lib/slides-player.js';

function stepData(el) {
  return {
    x: finiteNumber(el.dataset.x, 0),
    y: finiteNumber(el.dataset.y, 0),
    rot: finiteNumber(el.dataset.rotateZ, 0),
    scale: finiteNumber(el.dataset.scale, 1, 1e-6),
  };
}

// Renders the slides into `canvas`, each step placed where its data says; returns the
// steps and the style element, which the caller removes.
function layOutSteps({ container, scaleLayer, canvas, data }) {
  canvas.innerHTML = slidesToHtml(data);
  canvas.querySelectorAll('pre code').forEach((el) => Prism.highlightElement(el));
  const style = document.createElement('style');
  style.textContent = slideStyles;
  container.appendChild(style);

  const steps = Array.from(canvas.querySelectorAll('.step'));
  steps.forEach((el, i) => {
    if (!el.id) el.id = `step-${i + 1}`;
    const d = stepData(el);
    el.style.position = 'absolute';
    el.style.transform = `translate(-50%,-50%) translate3d(${d.x}px,${d.y}px,0px) rotateZ(${d.rot}deg) scale(${d.scale})`;
    el.style.transformStyle = 'preserve-3d';
    el.classList.add('future');
  });
  for (const layer of [scaleLayer, canvas]) {
    layer.style.position = 'absolute';
    layer.style.transformOrigin = 'top left';
    layer.style.transformStyle = 'preserve-3d';
    layer.style.transition = 'all 0s ease-in-out';
  }
  scaleLayer.style.top = '50%';
  scaleLayer.style.left = '50%';
  return { steps, style };
}

// The camera over the steps: the current step, moves to a step (a flight when it is
// far), and the free camera {x, y, zoom, rot} that panning and zooming move.
function createCamera({ container, scaleLayer, canvas, progress, steps, config }) {
  let current = -1;
  let camera = { x: 0, y: 0, scale: 1, rot: 0 };
  let free = null; // {x, y, zoom, rot} while the free camera is in use
  let frame = 0;
  let gone = false;

  const viewport = () => {
    const w = container.clientWidth || window.innerWidth;
    const h = container.clientHeight || window.innerHeight;
    return [w, h];
  };

  const targetOf = (i) => {
    const d = stepData(steps[i]);
    const [vw, vh] = viewport();
    return cameraFor({ ...d, w: steps[i].offsetWidth, h: steps[i].offsetHeight }, config, vw, vh);
  };

  const setTransforms = (c) => {
    scaleLayer.style.perspective = `${config.perspective / c.scale}px`;
    scaleLayer.style.transform = `scale(${c.scale})`;
    canvas.style.transform = `rotate(${c.rot}deg) translate3d(${c.x}px, ${c.y}px, 0px)`;
  };

  const applyNow = (c) => {
    scaleLayer.style.transition = 'none';
    canvas.style.transition = 'none';
    setTransforms(c);
  };

  // Zooming in moves first and scales after half the time; zooming out the other way.
  const applyWithTransition = (c, ms) => {
    const zoomIn = c.scale >= camera.scale;
    for (const layer of [scaleLayer, canvas]) {
      layer.style.transition = '';
      layer.style.transitionDuration = `${ms}ms`;
    }
    scaleLayer.style.transitionDelay = zoomIn ? `${ms / 2}ms` : '0ms';
    canvas.style.transitionDelay = zoomIn ? '0ms' : `${ms / 2}ms`;
    setTransforms(c);
  };

  const cancelFlight = () => {
    if (frame) cancelAnimationFrame(frame);
    frame = 0;
  };

  const fly = (from, mid, to, ms, done) => {
    const start = performance.now();
    const tick = (now) => {
      if (gone) return;
      const p = Math.min(1, (now - start) / ms);
      const c = flightCamera(from, mid, to, p);
      applyNow(c);
      if (p < 1) {
        camera = c;
        frame = requestAnimationFrame(tick);
      } else {
        frame = 0;
        scaleLayer.style.transition = '';
        canvas.style.transition = '';
        done();
      }
    };
    frame = requestAnimationFrame(tick);
  };

  const markCurrent = (i) => {
    if (current >= 0 && steps[current]) {
      steps[current].classList.remove('active', 'present');
      steps[current].classList.add('past');
    }
    steps[i].classList.remove('future', 'past');
    steps[i].classList.add('active', 'present');
    current = i;
    container.dataset.step = String(i);
    if (steps.length > 1) progress.style.width = `${progressPercent(i, steps.length)}%`;
  };

  const goTo = (i, duration) => {
    if (i < 0 || i >= steps.length) return;
    const target = targetOf(i);
    const distance = cameraDistance(camera, target);
    const ms = duration !== undefined ? duration : stepDuration(distance);
    const hadStep = current >= 0;
    markCurrent(i);
    free = null;
    cancelFlight();
    if (distance > FAR_DISTANCE && hadStep) {
      const from = camera;
      fly(from, flightMidpoint(from, target, FLIGHT_ZOOM_OUT), target, stepDuration(distance), () => {
        camera = target;
      });
      return;
    }
    if (ms === 0) applyNow(target);
    else applyWithTransition(target, ms);
    camera = target;
  };

  const flyFromFree = (i) => {
    cancelFlight();
    markCurrent(i);
    const from = { x: free.x, y: free.y, scale: free.zoom, rot: free.rot };
    const target = targetOf(i);
    const distance = Math.sqrt((target.x - from.x) ** 2 + (target.y - from.y) ** 2);
    const zoomOut = distance > 1500 ? 0.3 : 0.7;
    fly(from, flightMidpoint(from, target, zoomOut), target, freeFlightDuration(distance), () => {
      free = null;
      camera = target;
    });
  };

  return {
    current: () => current,
    goTo,
    cancelFlight,
    // The free camera, made from where the camera is when there is none yet.
    free: () => {
      if (!free) free = { x: camera.x, y: camera.y, zoom: camera.scale, rot: camera.rot };
      return free;
    },
    isFree: () => Boolean(free),
    applyFree: () => applyNow({ x: free.x, y: free.y, scale: free.zoom, rot: free.rot }),
    flyFromFree,
    stop: () => {
      gone = true;
      cancelFlight();
    },
  };
}

// Keys, dragging, clicks, the wheel and resizes steering `cam`; returns the unbinding.
function bindControls({ container, steps, cam, embedded, callbacks }) {
  let editMode = false;
  let spaceHeld = false;
  const drag = { active: false, dragged: false, x: 0, y: 0 };
  let resizeTimer = 0;

  const resetCursor = () => {
    container.style.cursor = '';
  };

  const onKeyDown = (ev) => {
    if (editMode) {
      if (ev.key === 'Escape') {
        editMode = false;
        container.classList.remove('edit-mode');
        ev.preventDefault();
      } else if (ev.key === ' ') {
        spaceHeld = true;
        container.style.cursor = 'grab';
        ev.preventDefault();
      }
      return;
    }
    const cmd = keyCommand(ev, {
      current: cam.current(),
      count: steps.length,
      mode: embedded ? 'embedded' : 'fullscreen',
      canClose: Boolean(callbacks.current.onClose),
      canFullscreen: Boolean(callbacks.current.onFullscreen),
    });
    if (!cmd) return;
    ev.preventDefault();
    if (cmd.close) callbacks.current.onClose();
    else if (cmd.fullscreen) callbacks.current.onFullscreen();
    else if (cmd.edit) {
      editMode = true;
      container.classList.add('edit-mode');
      cam.free();
    } else cam.goTo(cmd.go);
  };

  const onKeyUp = (ev) => {
    if (ev.key !== ' ') return;
    spaceHeld = false;
    if (!drag.active) resetCursor();
  };

  const onMouseDown = (ev) => {
    if (ev.button !== 0) return;
    if (ev.target.closest && ev.target.closest('a, button')) return;
    if (editMode && !spaceHeld) return;
    drag.active = true;
    drag.x = ev.clientX;
    drag.y = ev.clientY;
    if (!editMode) ev.preventDefault();
  };

  const onMouseMove = (ev) => {
    if (!drag.active) return;
    const dx = ev.clientX - drag.x;
    const dy = ev.clientY - drag.y;
    if (Math.abs(dx) <= DRAG_THRESHOLD_PX && Math.abs(dy) <= DRAG_THRESHOLD_PX) return;
    if (!drag.dragged) {
      drag.dragged = true;
      cam.free();
      cam.cancelFlight();
      container.style.cursor = 'grabbing';
    }
    const free = cam.free();
    const r = (free.rot * Math.PI) / 180;
    free.x += (dx * Math.cos(r) + dy * Math.sin(r)) / free.zoom;
    free.y += (-dx * Math.sin(r) + dy * Math.cos(r)) / free.zoom;
    drag.x = ev.clientX;
    drag.y = ev.clientY;
    cam.applyFree();
  };

  const onMouseUp = () => {
    drag.active = false;
    resetCursor();
  };

  const onClick = (ev) => {
    if (drag.dragged) {
      drag.dragged = false;
      ev.stopPropagation();
      ev.preventDefault();
      return;
    }
    if (!cam.isFree()) return;
    const step = ev.target.closest && ev.target.closest('.step');
    const i = step ? steps.indexOf(step) : -1;
    if (i >= 0) cam.flyFromFree(i);
  };

  const onDoubleClick = () => {
    if (embedded && callbacks.current.onFullscreen) callbacks.current.onFullscreen();
  };

  const onWheel = (ev) => {
    ev.preventDefault();
    const free = cam.free();
    cam.cancelFlight();
    const delta = Math.max(-100, Math.min(100, -finiteNumber(ev.deltaY, 0)));
    const zoom = Math.max(0.01, Math.min(8, free.zoom * 1.002 ** delta));
    const rect = container.getBoundingClientRect();
    const mx = ev.clientX - (rect.left + rect.width / 2);
    const my = ev.clientY - (rect.top + rect.height / 2);
    free.x = mx / zoom + (free.x - mx / free.zoom);
    free.y = my / zoom + (free.y - my / free.zoom);
    free.zoom = zoom;
    cam.applyFree();
  };

  const onResize = () => {
    clearTimeout(resizeTimer);
    resizeTimer = setTimeout(() => {
      if (cam.current() >= 0 && !cam.isFree()) cam.goTo(cam.current(), RESIZE_TRANSITION_MS);
    }, RESIZE_QUIET_MS);
  };

  const onContainer = [
    ['keydown', onKeyDown],
    ['keyup', onKeyUp],
    ['wheel', onWheel, { passive: false }],
    ['mousedown', onMouseDown],
    ['dblclick', onDoubleClick],
    ['click', onClick, true],
  ];
  const onWindow = [
    ['mousemove', onMouseMove],
    ['mouseup', onMouseUp],
    ['resize', onResize],
  ];
  for (const [type, fn, opts] of onContainer) container.addEventListener(type, fn, opts);
  for (const [type, fn] of onWindow) window.addEventListener(type, fn);

  return () => {
    clearTimeout(resizeTimer);
    // removeEventListener matches on the capture flag alone.
    for (const [type, fn, opts] of onContainer) container.removeEventListener(type, fn, opts === true);
    for (const [type, fn] of onWindow) window.removeEventListener(type, fn);
  };
}

// Sets the player up in its elements; `callbacks.current` holds the owner's latest
// onClose and onFullscreen. Returns { destroy }.
export function setUpPlayer({ container, scaleLayer, canvas, progress, data, mode, callbacks }) {
  const config = playerConfig(data && data.settings);
  const { steps, style } = layOutSteps({ container, scaleLayer, canvas, data });
  const cam = createCamera({ container, scaleLayer, canvas, progress, steps, config });
  if (steps.length > 0) cam.goTo(0, 0);
  const unbind = bindControls({ container, steps, cam, embedded: mode === 'embedded', callbacks });
  container.focus();
  return {
    destroy() {
      cam.stop();
      unbind();
      style.remove();
    },
  };
}
