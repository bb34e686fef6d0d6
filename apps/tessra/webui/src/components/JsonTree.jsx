// Any decoded value as an indented tree; maps below the depth limit and
// members named in collapsedKeys open on click. A plain object or a Map is a
// map; every other kind of value (a tag-1 Date, an unknown tag) shows its
// text form.
import { useState } from 'react';
import { Bytes32, toHex } from '../lib/bytes32.js';
import { CopyButton } from './CopyButton.jsx';

const HEX64 = /^[0-9a-fA-F]{64}$/;

function shortHex(hex) {
  return `${hex.slice(0, 8)}...${hex.slice(-8)}`;
}

function HexValue({ hex }) {
  if (hex.length <= 16) return <span className="json-hex">{hex}</span>;
  return (
    <span className="json-hex" title={hex}>
      {shortHex(hex)}
      <CopyButton text={hex} />
    </span>
  );
}

function Expander({ label, children }) {
  const [open, setOpen] = useState(false);
  if (open) return children();
  return (
    <span className="json-expand" role="button" tabIndex={0} title="Click to expand" onClick={() => setOpen(true)}>
      {label}
    </span>
  );
}

function isPlainObject(v) {
  if (v === null || typeof v !== 'object') return false;
  const proto = Object.getPrototypeOf(v);
  return proto === Object.prototype || proto === null;
}

function isMap(v) {
  return v instanceof Map || isPlainObject(v);
}

function isContainer(v) {
  return Array.isArray(v) || isMap(v);
}

// A Map decoded from non-text keys keeps them; they show by their text form.
function entriesOf(data) {
  if (!(data instanceof Map)) return Object.entries(data);
  return [...data.entries()].map(([k, v]) => [k instanceof Bytes32 || k instanceof Uint8Array ? toHex(k) : String(k), v]);
}

function sizeOf(data) {
  return data instanceof Map ? data.size : Object.keys(data).length;
}

function Lines({ open, close, items }) {
  return (
    <span className="json-block">
      {open}
      {items.map((item, i) => (
        <div className="json-line" key={i}>
          {item}
          {i < items.length - 1 ? ',' : ''}
        </div>
      ))}
      {close}
    </span>
  );
}

function MapBody({ data, depth, keys }) {
  const items = entriesOf(data).map(([name, value]) => {
    const collapsed = keys.includes(name) && isContainer(value);
    return (
      <>
        <span className="json-key">{name}</span>
        {': '}
        {collapsed ? (
          <Expander label={Array.isArray(value) ? `[\u2026${value.length}]` : '{\u2026}'}>
            {() => <JsonTree data={value} maxDepth={depth - 1} />}
          </Expander>
        ) : (
          <JsonTree data={value} maxDepth={depth - 1} collapsedKeys={keys} />
        )}
      </>
    );
  });
  return <Lines open="{" close="}" items={items} />;
}

export function JsonTree({ data, maxDepth = 3, collapsedKeys }) {
  const depth = maxDepth;
  const keys = collapsedKeys || [];

  if (data === null || data === undefined) return <span className="json-null">null</span>;
  if (typeof data === 'boolean') return <span className="json-bool">{data ? 'true' : 'false'}</span>;
  if (typeof data === 'number') return <span className="json-number">{String(data)}</span>;
  if (data instanceof Bytes32 || data instanceof Uint8Array) return <HexValue hex={toHex(data)} />;
  if (typeof data === 'string') {
    if (HEX64.test(data)) {
      return (
        <span className="json-hex" title={data}>
          {shortHex(data)}
          <CopyButton text={data} />
        </span>
      );
    }
    return <span className="json-string">&quot;{data}&quot;</span>;
  }
  if (Array.isArray(data)) {
    if (data.length === 0) return <span>[]</span>;
    if (depth <= 0) return <span>[...]</span>;
    const items = data.map((v) => <JsonTree data={v} maxDepth={depth - 1} collapsedKeys={keys} />);
    return <Lines open="[" close="]" items={items} />;
  }
  if (isMap(data)) {
    if (sizeOf(data) === 0) return <span>{'{}'}</span>;
    if (depth <= 0) {
      return <Expander label="{...}">{() => <MapBody data={data} depth={depth} keys={keys} />}</Expander>;
    }
    return <MapBody data={data} depth={depth} keys={keys} />;
  }
  return <span>{String(data)}</span>;
}
