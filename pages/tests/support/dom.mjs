// A small DOM for running the page scripts under Node: an HTML parser for our own pages and the part of the
// DOM API the scripts use (ids, classes, attributes, text, events, forms, a recording canvas, selectors).

const VOID = new Set(["area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "source", "track", "wbr"]);
const RAW_TEXT = new Set(["script", "style"]);
const ENTITIES = { amp: "&", lt: "<", gt: ">", quot: '"', apos: "'", nbsp: "\u00a0" };

function decodeEntities(text) {
  return text.replace(/&(#x[0-9a-fA-F]+|#[0-9]+|[a-zA-Z]+);/g, (whole, name) => {
    if (name[0] === "#") {
      const code = name[1] === "x" || name[1] === "X" ? parseInt(name.slice(2), 16) : parseInt(name.slice(1), 10);
      return String.fromCodePoint(code);
    }
    return Object.hasOwn(ENTITIES, name) ? ENTITIES[name] : whole;
  });
}

export class Event {
  constructor(type, init = {}) {
    this.type = type;
    this.bubbles = Boolean(init.bubbles);
    this.cancelable = Boolean(init.cancelable);
    this.defaultPrevented = false;
    this.target = null;
    this.currentTarget = null;
    this.isTrusted = false;
    this._stopped = false;
  }
  preventDefault() {
    if (this.cancelable) this.defaultPrevented = true;
  }
  stopPropagation() {
    this._stopped = true;
  }
  stopImmediatePropagation() {
    this._stopped = true;
    this._stoppedNow = true;
  }
}

export class CustomEvent extends Event {
  constructor(type, init = {}) {
    super(type, init);
    this.detail = init.detail === undefined ? null : init.detail;
  }
}

export class EventTarget {
  constructor() {
    this._listeners = new Map();
  }
  addEventListener(type, handler, options) {
    if (typeof handler !== "function") return;
    const capture = options === true || Boolean(options && typeof options === "object" && options.capture);
    const once = Boolean(options && typeof options === "object" && options.once);
    const list = this._listeners.get(type) || [];
    if (list.some((entry) => entry.handler === handler && entry.capture === capture)) return;
    list.push({ handler, once, capture });
    this._listeners.set(type, list);
  }
  removeEventListener(type, handler, options) {
    const capture = options === true || Boolean(options && typeof options === "object" && options.capture);
    const list = this._listeners.get(type);
    if (list) this._listeners.set(type, list.filter((entry) => entry.handler !== handler || entry.capture !== capture));
  }
  listenerCount(type) {
    return (this._listeners.get(type) || []).length;
  }
  _fire(event, phase) {
    event.currentTarget = this;
    for (const entry of [...(this._listeners.get(event.type) || [])]) {
      if (phase === "capture" && !entry.capture) continue;
      if (phase === "bubble" && entry.capture) continue;
      if (entry.once) this.removeEventListener(event.type, entry.handler, entry.capture);
      entry.handler.call(this, event);
      if (event._stoppedNow) return;
    }
  }
  _parentTarget() {
    return null;
  }
  // Capture from the window down, the target itself, then bubbling back up when the event bubbles.
  dispatchEvent(event) {
    event.target = this;
    const ancestors = [];
    for (let node = this._parentTarget(); node; node = node._parentTarget()) ancestors.push(node);
    for (const target of [...ancestors].reverse()) {
      target._fire(event, "capture");
      if (event._stopped) return !event.defaultPrevented;
    }
    this._fire(event, "target");
    if (event.bubbles) {
      for (const target of ancestors) {
        if (event._stopped) break;
        target._fire(event, "bubble");
      }
    }
    return !event.defaultPrevented;
  }
}

class Node extends EventTarget {
  constructor(ownerDocument) {
    super();
    this.ownerDocument = ownerDocument;
    this.parentNode = null;
    this.childNodes = [];
  }
  get parentElement() {
    return this.parentNode instanceof Element ? this.parentNode : null;
  }
  _parentTarget() {
    if (this.parentNode) return this.parentNode;
    return null;
  }
  get textContent() {
    return this.childNodes.map((child) => child.textContent).join("");
  }
  appendChild(node) {
    if (node.parentNode) node.parentNode.removeChild(node);
    node.parentNode = this;
    this.childNodes.push(node);
    return node;
  }
  removeChild(node) {
    const at = this.childNodes.indexOf(node);
    if (at >= 0) this.childNodes.splice(at, 1);
    node.parentNode = null;
    return node;
  }
  insertBefore(node, reference) {
    if (!reference) return this.appendChild(node);
    if (node.parentNode) node.parentNode.removeChild(node);
    node.parentNode = this;
    this.childNodes.splice(this.childNodes.indexOf(reference), 0, node);
    return node;
  }
  _asNode(value) {
    return value instanceof Node ? value : new Text(this.ownerDocument, String(value));
  }
  append(...nodes) {
    for (const node of nodes) this.appendChild(this._asNode(node));
  }
  replaceChildren(...nodes) {
    for (const child of [...this.childNodes]) this.removeChild(child);
    this.append(...nodes);
  }
  remove() {
    if (this.parentNode) this.parentNode.removeChild(this);
  }
  get children() {
    return this.childNodes.filter((child) => child instanceof Element);
  }
  get firstElementChild() {
    return this.children[0] || null;
  }
  *descendants() {
    for (const child of this.childNodes) {
      if (child instanceof Element) {
        yield child;
        yield* child.descendants();
      }
    }
  }
  querySelectorAll(selector) {
    const compiled = compileSelector(selector);
    return [...this.descendants()].filter((element) => compiled(element));
  }
  querySelector(selector) {
    const compiled = compileSelector(selector);
    for (const element of this.descendants()) if (compiled(element)) return element;
    return null;
  }
  getElementById(id) {
    for (const element of this.descendants()) if (element.getAttribute("id") === id) return element;
    return null;
  }
}

export class Text extends Node {
  constructor(ownerDocument, data) {
    super(ownerDocument);
    this.data = data;
  }
  get textContent() {
    return this.data;
  }
  set textContent(value) {
    this.data = String(value);
  }
}

class ClassList {
  constructor(element) {
    this.element = element;
  }
  _tokens() {
    return (this.element.getAttribute("class") || "").split(/\s+/).filter(Boolean);
  }
  _write(tokens) {
    this.element.setAttribute("class", tokens.join(" "));
  }
  contains(token) {
    return this._tokens().includes(token);
  }
  add(...tokens) {
    const current = this._tokens();
    for (const token of tokens) if (!current.includes(token)) current.push(token);
    this._write(current);
  }
  remove(...tokens) {
    this._write(this._tokens().filter((token) => !tokens.includes(token)));
  }
  toggle(token, force) {
    const on = force === undefined ? !this.contains(token) : Boolean(force);
    if (on) this.add(token);
    else this.remove(token);
    return on;
  }
  get length() {
    return this._tokens().length;
  }
  toString() {
    return this._tokens().join(" ");
  }
  [Symbol.iterator]() {
    return this._tokens()[Symbol.iterator]();
  }
}

class CanvasContext {
  constructor(canvas) {
    this.canvas = canvas;
    this.fillStyle = "#000000";
    this.operations = [];
  }
  fillRect(x, y, width, height) {
    this.operations.push({ op: "fillRect", fillStyle: this.fillStyle, x, y, width, height });
  }
  clearRect(x, y, width, height) {
    this.operations.push({ op: "clearRect", x, y, width, height });
  }
}

const reflectedBooleans = ["hidden", "disabled", "required", "readOnly"];
const reflectedStrings = ["title", "name", "placeholder", "href", "src", "alt", "role"];

export class Element extends Node {
  constructor(ownerDocument, localName) {
    super(ownerDocument);
    this.localName = localName.toLowerCase();
    this.attributes = new Map();
    this._value = undefined;
    this._checked = undefined;
    this._context = null;
    this.style = {};
  }
  get tagName() {
    return this.localName.toUpperCase();
  }
  get nodeName() {
    return this.tagName;
  }
  getAttribute(name) {
    const value = this.attributes.get(name.toLowerCase());
    return value === undefined ? null : value;
  }
  setAttribute(name, value) {
    this.attributes.set(name.toLowerCase(), String(value));
  }
  removeAttribute(name) {
    this.attributes.delete(name.toLowerCase());
  }
  hasAttribute(name) {
    return this.attributes.has(name.toLowerCase());
  }
  get id() {
    return this.getAttribute("id") || "";
  }
  set id(value) {
    this.setAttribute("id", value);
  }
  get className() {
    return this.getAttribute("class") || "";
  }
  set className(value) {
    this.setAttribute("class", value);
  }
  get classList() {
    return new ClassList(this);
  }
  get textContent() {
    return super.textContent;
  }
  set textContent(value) {
    this.replaceChildren();
    const text = value === null || value === undefined ? "" : String(value);
    if (text) this.appendChild(new Text(this.ownerDocument, text));
  }
  // Markup is never parsed from script: reading is allowed for checks, writing is refused on purpose.
  get innerHTML() {
    throw new Error("innerHTML is not available in the test DOM");
  }
  set innerHTML(_value) {
    throw new Error("innerHTML must not be used by the page scripts");
  }
  get type() {
    const declared = this.getAttribute("type");
    if (declared) return declared.toLowerCase();
    if (this.localName === "button") return "submit";
    if (this.localName === "input") return "text";
    return "";
  }
  set type(value) {
    this.setAttribute("type", value);
  }
  get value() {
    if (this.localName === "select") {
      const options = this.querySelectorAll("option");
      const selected = options.find((option) => option._selected) || options[0];
      return selected ? selected.value : "";
    }
    if (this.localName === "option") return this.getAttribute("value") ?? this.textContent;
    if (this._value !== undefined) return this._value;
    return this.getAttribute("value") ?? "";
  }
  set value(value) {
    if (this.localName === "select") {
      for (const option of this.querySelectorAll("option")) option._selected = option.value === String(value);
      return;
    }
    this._value = String(value);
  }
  get checked() {
    return this._checked === undefined ? this.hasAttribute("checked") : this._checked;
  }
  set checked(value) {
    this._checked = Boolean(value);
  }
  get width() {
    return Number(this.getAttribute("width") || 0);
  }
  set width(value) {
    this.setAttribute("width", value);
  }
  get height() {
    return Number(this.getAttribute("height") || 0);
  }
  set height(value) {
    this.setAttribute("height", value);
  }
  get form() {
    for (let node = this.parentElement; node; node = node.parentElement) if (node.localName === "form") return node;
    return null;
  }
  getContext(kind) {
    if (this.localName !== "canvas" || kind !== "2d") return null;
    if (!this._context) this._context = new CanvasContext(this);
    return this._context;
  }
  focus() {
    this.ownerDocument.activeElement = this;
  }
  blur() {
    if (this.ownerDocument.activeElement === this) this.ownerDocument.activeElement = this.ownerDocument.body;
  }
  // A user's click: nothing on a disabled control; a submit button submits its form.
  click() {
    if (this.disabled) return;
    const event = new Event("click", { bubbles: true, cancelable: true });
    event.isTrusted = true;
    const proceed = this.dispatchEvent(event);
    if (proceed && this.localName === "button" && this.type === "submit" && this.form) this.form.requestSubmit();
  }
  requestSubmit() {
    this.dispatchEvent(new Event("submit", { bubbles: true, cancelable: true }));
  }
  _parentTarget() {
    return this.parentNode || null;
  }
}

for (const name of reflectedBooleans) {
  Object.defineProperty(Element.prototype, name, {
    get() {
      return this.hasAttribute(name);
    },
    set(value) {
      if (value) this.setAttribute(name, "");
      else this.removeAttribute(name);
    },
  });
}
for (const name of reflectedStrings) {
  Object.defineProperty(Element.prototype, name, {
    get() {
      return this.getAttribute(name) || "";
    },
    set(value) {
      this.setAttribute(name, value);
    },
  });
}

export class Document extends Node {
  constructor() {
    super(null);
    this.ownerDocument = this;
    this.readyState = "loading";
    this.activeElement = null;
    this.defaultView = null;
  }
  get documentElement() {
    return this.children[0] || null;
  }
  get head() {
    return this.querySelector("head");
  }
  get body() {
    return this.querySelector("body");
  }
  get textContent() {
    return null;
  }
  createElement(name) {
    return new Element(this, name);
  }
  createElementNS(_namespace, name) {
    return new Element(this, name);
  }
  createTextNode(text) {
    return new Text(this, String(text));
  }
  _parentTarget() {
    return this.defaultView;
  }
}

// Parses our own pages: tags, attributes, text, comments and the doctype; the optional-tag rules of HTML are not
// needed because the pages close every element they open.
export function parseDocument(html) {
  const document = new Document();
  const stack = [document];
  const top = () => stack[stack.length - 1];
  let i = 0;
  while (i < html.length) {
    if (html.startsWith("<!--", i)) {
      const end = html.indexOf("-->", i + 4);
      i = end < 0 ? html.length : end + 3;
    } else if (html.startsWith("<!", i)) {
      i = html.indexOf(">", i) + 1;
    } else if (html.startsWith("</", i)) {
      const end = html.indexOf(">", i);
      const name = html.slice(i + 2, end).trim().toLowerCase();
      const at = stack.map((node) => node.localName).lastIndexOf(name);
      if (at < 1) throw new Error(`unexpected </${name}> at ${i}`);
      if (at !== stack.length - 1) throw new Error(`</${name}> closes <${top().localName}> at ${i}`);
      stack.pop();
      i = end + 1;
    } else if (html[i] === "<" && /[a-zA-Z]/.test(html[i + 1] || "")) {
      const tag = /^<([a-zA-Z][a-zA-Z0-9-]*)/.exec(html.slice(i));
      const element = document.createElement(tag[1]);
      i += tag[0].length;
      let selfClosing = false;
      for (;;) {
        while (/\s/.test(html[i])) i++;
        if (html[i] === ">") {
          i++;
          break;
        }
        if (html.startsWith("/>", i)) {
          selfClosing = true;
          i += 2;
          break;
        }
        const attr = /^([^\s=>/]+)(?:\s*=\s*("([^"]*)"|'([^']*)'|([^\s>]+)))?/.exec(html.slice(i));
        if (!attr) throw new Error(`bad attribute at ${i}`);
        const value = attr[3] ?? attr[4] ?? attr[5] ?? "";
        if (element.hasAttribute(attr[1])) throw new Error(`duplicate attribute ${attr[1]} at ${i}`);
        element.setAttribute(attr[1], decodeEntities(value));
        i += attr[0].length;
      }
      top().appendChild(element);
      if (RAW_TEXT.has(element.localName)) {
        const close = html.toLowerCase().indexOf(`</${element.localName}`, i);
        if (close > i) element.appendChild(document.createTextNode(html.slice(i, close)));
        i = html.indexOf(">", close) + 1;
      } else if (!VOID.has(element.localName) && !selfClosing) {
        stack.push(element);
      }
    } else {
      const next = html.indexOf("<", i);
      const end = next < 0 ? html.length : next;
      top().appendChild(document.createTextNode(decodeEntities(html.slice(i, end))));
      i = end;
    }
  }
  if (stack.length !== 1) throw new Error(`unclosed <${top().localName}>`);
  document.readyState = "complete";
  return document;
}

// Selectors: lists of compound selectors (tag, #id, .class, [attr], [attr="value"], :not(...)) joined by
// descendant or child combinators.
function parseCompound(text) {
  const parts = [];
  let i = 0;
  const tag = /^([a-zA-Z][a-zA-Z0-9-]*|\*)/.exec(text);
  if (tag) {
    if (tag[1] !== "*") parts.push((element) => element.localName === tag[1].toLowerCase());
    i = tag[0].length;
  }
  while (i < text.length) {
    const rest = text.slice(i);
    let m;
    if ((m = /^#([\w-]+)/.exec(rest))) {
      const id = m[1];
      parts.push((element) => element.getAttribute("id") === id);
    } else if ((m = /^\.([\w-]+)/.exec(rest))) {
      const name = m[1];
      parts.push((element) => element.classList.contains(name));
    } else if ((m = /^\[([\w-]+)(?:="([^"]*)")?\]/.exec(rest))) {
      const [, name, value] = m;
      parts.push((element) =>
        value === undefined ? element.hasAttribute(name) : element.getAttribute(name) === value,
      );
    } else if ((m = /^:not\(([^()]+)\)/.exec(rest))) {
      const inner = parseCompound(m[1].trim());
      parts.push((element) => !inner(element));
    } else {
      throw new Error(`unsupported selector: ${text}`);
    }
    i += m[0].length;
  }
  return (element) => parts.every((part) => part(element));
}

function compileComplex(text) {
  const tokens = text.trim().replace(/\s*>\s*/g, " > ").split(/\s+/);
  const steps = [];
  let combinator = null;
  for (const token of tokens) {
    if (token === ">") {
      combinator = "child";
      continue;
    }
    steps.push({ match: parseCompound(token), combinator: steps.length ? combinator || "descendant" : null });
    combinator = null;
  }
  const matchFrom = (element, index) => {
    if (!steps[index].match(element)) return false;
    if (index === 0) return true;
    const how = steps[index].combinator;
    if (how === "child") return element.parentElement ? matchFrom(element.parentElement, index - 1) : false;
    for (let node = element.parentElement; node; node = node.parentElement) {
      if (matchFrom(node, index - 1)) return true;
    }
    return false;
  };
  return (element) => matchFrom(element, steps.length - 1);
}

export function compileSelector(selector) {
  const alternatives = selector.split(",").map(compileComplex);
  return (element) => alternatives.some((match) => match(element));
}
