// The helpers every page script shares, loaded in the head so that any script can use them.

// The data the server gives a page's scripts: JSON in <script type="application/json" id="…">,
// never script text. An absent slot reads as {}.
function brvPageData(id) {
  const slot = document.getElementById(id);
  return slot ? JSON.parse(slot.textContent) : {};
}

// `s` as text inside HTML markup or a quoted attribute.
function brvEsc(s) {
  return String(s).replace(/[&<>"']/g,
    (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' }[c]));
}

// The JSON answer of a GET; an answer other than 2xx throws "HTTP <status>".
async function brvGetJSON(url) {
  const res = await fetch(url);
  if (!res.ok) throw new Error('HTTP ' + res.status);
  return res.json();
}

// An age in the site's words: "à l'instant" under a minute (or when unknown), then whole minutes,
// hours or days, as "il y a 5 min" or, `compact`, "5min".
function brvAge(seconds, compact) {
  if (!(seconds >= 60)) return "à l'instant";
  const [n, unit] = seconds < 3600 ? [Math.floor(seconds / 60), 'min']
    : seconds < 86400 ? [Math.floor(seconds / 3600), 'h'] : [Math.floor(seconds / 86400), 'j'];
  return compact ? n + unit : 'il y a ' + n + ' ' + unit;
}

// A new element with its class and text (set as text, never markup).
function brvEl(tag, className, text) {
  const el = document.createElement(tag);
  if (className) el.className = className;
  if (text !== undefined) el.textContent = String(text);
  return el;
}

// A click on a dialog's backdrop itself (not on its box) closes it.
function brvCloseOnBackdrop(el, close) {
  if (el) el.addEventListener('click', (e) => { if (e.target === el) close(); });
}

// A name (pseudo, address) as text with what cannot be seen written out ("\u202E"), as the
// server writes it in its pages: no bidirectional override or invisible character can make one
// name pass for another or turn the text around it.
const BRV_INVISIBLE = /[\u0000-\u001f\u007f-\u009f\u00ad\u061c\u180e\u200b-\u200f\u2028-\u202e\u2060-\u206f\ufeff\ufff9-\ufffb]/g;
function visibleText(s) {
  return String(s).replace(BRV_INVISIBLE,
    (c) => '\\u' + c.charCodeAt(0).toString(16).toUpperCase().padStart(4, '0'));
}
