import { useEffect, useRef } from 'react';
import { setUpPlayer } from './player-stage.js';

// The stage (player-stage.js) set up once in the elements the refs name, torn down on unmount.
function usePlayerStage(data, mode, onClose, onFullscreen) {
  const containerRef = useRef(null);
  const scaleRef = useRef(null);
  const canvasRef = useRef(null);
  const progressRef = useRef(null);
  const callbacks = useRef({ onClose, onFullscreen });
  callbacks.current = { onClose, onFullscreen };

  useEffect(() => {
    const player = setUpPlayer({
      container: containerRef.current,
      scaleLayer: scaleRef.current,
      canvas: canvasRef.current,
      progress: progressRef.current,
      data,
      mode,
      callbacks,
    });
    return () => player.destroy();
    // data is read once, when the player is created
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  return { containerRef, scaleRef, canvasRef, progressRef };
}

// A zooming-canvas player: every slide sits on one canvas and a camera moves
// between them. It reads `data` once; the owner makes a new player for other
// slides. The DOM below the container is driven directly, not by React, so
// camera moves never re-render.
export function PresentationPlayer({ data, mode = 'fullscreen', onClose, onFullscreen }) {
  const { containerRef, scaleRef, canvasRef, progressRef } = usePlayerStage(data, mode, onClose, onFullscreen);
  return (
    <div
      ref={containerRef}
      className={`presentation-viewer presentation-${mode === 'embedded' ? 'embedded' : 'fullscreen'}`}
      data-testid={`presentation-player-${mode === 'embedded' ? 'embedded' : 'fullscreen'}`}
      tabIndex={0}
    >
      <div ref={scaleRef} className="presentation-scale">
        <div ref={canvasRef} className="presentation-canvas" />
      </div>
      <div ref={progressRef} className="presentation-progress" data-testid="presentation-progress" />
      {mode !== 'embedded' ? (
        <button type="button" className="presentation-close" title="Close (ESC)" onClick={() => onClose && onClose()}>
          ×
        </button>
      ) : null}
    </div>
  );
}
