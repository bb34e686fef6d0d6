import { useEffect, useState } from 'react';
import { MdArrowBack } from 'react-icons/md';

const NARROW_PX = 768;

function useNarrowWindow() {
  const [narrow, setNarrow] = useState(() => window.innerWidth <= NARROW_PX);
  useEffect(() => {
    const onResize = () => setNarrow(window.innerWidth <= NARROW_PX);
    window.addEventListener('resize', onResize);
    onResize();
    return () => window.removeEventListener('resize', onResize);
  }, []);
  return narrow;
}

// Two panes; narrow windows show one of them, with Back on the detail pane.
export function ListDetailLayout({ list, detail, selected, onBack }) {
  const narrow = useNarrowWindow();
  const hasSelection = Boolean(selected);
  const showList = !narrow || !hasSelection;
  const showDetail = !narrow || hasSelection;
  return (
    <div className={`list-detail${narrow ? ' narrow' : ''}`} data-selected={hasSelection ? 'true' : 'false'} data-testid="list-detail">
      {showList ? (
        <div className="list-pane" data-testid="list-pane">
          {list}
        </div>
      ) : null}
      {showDetail ? (
        <div className="detail-pane" data-testid="detail-pane">
          {narrow ? (
            <button type="button" className="back-button" aria-label="Back" onClick={() => onBack && onBack()}>
              <MdArrowBack /> Back
            </button>
          ) : null}
          {detail}
        </div>
      ) : null}
    </div>
  );
}
