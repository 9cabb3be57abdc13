// Small document helpers. Every text goes in through textContent: the page
// never parses markup built from what the connector (or a media file) says.

export const $ = (id) => document.getElementById(id);

// el('p', {className: 'x'}, 'text', child, ...): strings become text nodes.
export function el(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(props)) {
    if (v === undefined || v === null) continue;
    if (k === 'className') node.className = v;
    else if (k === 'dataset') Object.assign(node.dataset, v);
    else if (k === 'on') for (const [ev, fn] of Object.entries(v)) node.addEventListener(ev, fn);
    else node.setAttribute(k, String(v));
  }
  for (const c of children) {
    if (c === null || c === undefined || c === false) continue;
    node.append(typeof c === 'string' ? document.createTextNode(c) : c);
  }
  return node;
}

export function setText(id, text) {
  const node = typeof id === 'string' ? $(id) : id;
  if (node.textContent !== text) node.textContent = text;
}

export function show(id, visible) {
  const node = typeof id === 'string' ? $(id) : id;
  if (node.hidden === visible) node.hidden = !visible;
}

// Text plus a tone class (tone-ok, tone-warn, tone-bad) over the node's own classes.
export function setChip(id, chip) {
  const node = typeof id === 'string' ? $(id) : id;
  setText(node, chip.text);
  node.dataset.base ??= node.className;
  const cls = chip.tone ? `${node.dataset.base} tone-${chip.tone}`.trim() : node.dataset.base;
  if (node.className !== cls) node.className = cls;
}

// Replaces an area's children only when the view model behind them changed, so
// lists and cards keep their scroll position and do not flicker between polls.
const lastKeys = new WeakMap();
export function renderIfChanged(node, model, build) {
  const key = JSON.stringify(model);
  if (lastKeys.get(node) === key) return false;
  lastKeys.set(node, key);
  node.replaceChildren(...build(model));
  return true;
}
