// A labelled text line or, given `rows`, a text area of a form. onChange gets the text;
// `children` follow the control inside the label (a field's own message).
export function TextField({ label, rows, testId, onChange, children, ...rest }) {
  const change = (e) => onChange(e.target.value);
  return (
    <label>
      {label}
      {rows ? (
        <textarea rows={rows} data-testid={testId} onChange={change} {...rest} />
      ) : (
        <input type="text" data-testid={testId} onChange={change} {...rest} />
      )}
      {children}
    </label>
  );
}
