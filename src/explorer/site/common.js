// Common client code of every page: background animation, mining reminder, publish dialog and
// profile pop-up. The shared helpers (brvPageData, brvEl, brvEsc, brvAge, …) come from the head.
const BRV_SITE = brvPageData('site-data');
const IS_LOGGED_IN = BRV_SITE.loggedIn === true;
const CURRENT_PSEUDO = typeof BRV_SITE.pseudo === 'string' ? BRV_SITE.pseudo : '';
// Outside text only ever reaches the page through textContent; the avatars are the server's SVG.

// ---- Ages beside the times the server wrote ----

function brvShowAges(root) {
  (root || document).querySelectorAll('time[datetime]').forEach((t) => {
    const when = Date.parse(t.getAttribute('datetime'));
    if (Number.isNaN(when)) return;
    let age = t.nextElementSibling;
    if (!age || !age.classList.contains('rel-age')) {
      age = brvEl('span', 'rel-age');
      t.after(age);
    }
    age.textContent = brvAge(Math.floor((Date.now() - when) / 1000));
  });
}

brvShowAges();
setInterval(brvShowAges, 30000);

// ---- Background animation ----

// The rain's painter: everything that draws, given a canvas (on the page, or handed to a worker)
// and the way to set a repeating timer. It must not use anything from outside itself: a worker
// runs it from its source text.
function brvRainPainter(canvas, every, stop) {
  const ctx = canvas.getContext('2d');
  const COL = 18;
  // A background needs few frames: about 5.5 a second, each moving the drops (by about one row)
  // and fading the trails as much as the 55 ms steps they replace would have together, so the
  // rain falls as fast and leaves the same trails for a third of the work.
  const FRAME_MS = 180;
  const STEPS = FRAME_MS / 55;
  const FADE = 'rgba(4,13,5,' + (1 - Math.pow(0.9, STEPS)).toFixed(3) + ')';
  const DIGIT_FONT = '13px "JetBrains Mono", monospace';
  let drops = [];
  let frame = 0;
  let timer = null;
  let mouseX = -999;

  function draw() {
    ctx.globalAlpha = 1;
    ctx.fillStyle = FADE;
    ctx.fillRect(0, 0, canvas.width, canvas.height);
    frame += STEPS;
    // The digits share one font and colour: set once a frame, not once a glyph.
    ctx.font = DIGIT_FONT;
    ctx.fillStyle = '#00e85a';
    ctx.shadowBlur = 0;
    for (let i = 0; i < drops.length; i++) {
      const d = drops[i];
      if (frame > 1200 && Math.random() < 0.001 * STEPS) {
        d.isBRV = true;
        d.count = 0;
        frame = 0;
      }
      const x = i * COL;
      const dist = Math.abs(x - mouseX);
      let push = 0;
      if (dist < 150) push = ((150 - dist) / 150) * 10 * (x < mouseX ? -1 : 1);
      if (d.isBRV) {
        ctx.globalAlpha = 0.9;
        ctx.font = '15px "JetBrains Mono", monospace';
        ctx.shadowColor = '#00e85a';
        ctx.shadowBlur = 12;
        ctx.fillText('BRV', x + push, d.y * COL);
        ctx.font = DIGIT_FONT;
        ctx.shadowBlur = 0;
        d.count += STEPS;
        if (d.count > 40) d.isBRV = false;
      } else {
        ctx.globalAlpha = 0.18 + Math.random() * 0.35;
        ctx.fillText(Math.random() < 0.5 ? '1' : '0', x + push, d.y * COL);
      }
      if (d.y * COL > canvas.height && Math.random() < 1 - Math.pow(0.975, STEPS)) d.y = 0;
      d.y += (d.isBRV ? 0.55 : 0.3) * STEPS;
    }
    ctx.globalAlpha = 1;
  }

  return {
    resize(width, height) {
      canvas.width = width;
      canvas.height = height;
      drops = [];
      for (let i = 0; i < Math.floor(width / COL); i++) {
        drops.push({ y: -Math.random() * 120, isBRV: false, count: 0 });
      }
    },
    mouse(x) { mouseX = x; },
    run(on, clear) {
      if (on && timer === null) timer = every(draw, FRAME_MS);
      if (!on && timer !== null) {
        stop(timer);
        timer = null;
      }
      if (clear) ctx.clearRect(0, 0, canvas.width, canvas.height);
    },
  };
}

(function rain() {
  const canvas = document.getElementById('rain');
  if (!canvas || !canvas.getContext) return;
  const reduced = window.matchMedia ? window.matchMedia('(prefers-reduced-motion: reduce)') : null;
  const monoFont = location.origin + '/static/vendor/fonts/files/jetbrains-mono-latin-400-normal.woff2';

  // Where the browser can hand the canvas to a worker, the drawing leaves this page's thread,
  // which then only passes on the window's size, the pointer and whether anyone sees the page.
  let painter = null;
  let send = null;
  if (typeof canvas.transferControlToOffscreen === 'function' && typeof Worker === 'function') {
    const source = brvRainPainter.toString() + `
let painter = null;
self.onmessage = (e) => {
  const m = e.data;
  if (m.canvas) {
    if (self.FontFace && self.fonts) {
      const face = new FontFace('JetBrains Mono', 'url(' + m.font + ')');
      self.fonts.add(face);
      face.load().catch(() => {});
    }
    painter = brvRainPainter(m.canvas, (f, ms) => setInterval(f, ms), (t) => clearInterval(t));
  }
  if (!painter) return;
  if (m.size) painter.resize(m.size[0], m.size[1]);
  if (m.mouse !== undefined) painter.mouse(m.mouse);
  if (m.run !== undefined) painter.run(m.run, m.clear);
};`;
    try {
      const url = URL.createObjectURL(new Blob([source], { type: 'text/javascript' }));
      const worker = new Worker(url);
      const offscreen = canvas.transferControlToOffscreen();
      worker.postMessage({ canvas: offscreen, font: monoFont }, [offscreen]);
      send = (m) => worker.postMessage(m);
    } catch (e) {
      send = null;
    }
  }
  if (!send) {
    painter = brvRainPainter(canvas, (f, ms) => setInterval(f, ms), (t) => clearInterval(t));
    send = (m) => {
      if (m.size) painter.resize(m.size[0], m.size[1]);
      if (m.mouse !== undefined) painter.mouse(m.mouse);
      if (m.run !== undefined) painter.run(m.run, m.clear);
    };
  }

  const resize = () => send({ size: [window.innerWidth, window.innerHeight] });
  // Drawing runs only while someone can see it and has not asked for still pages.
  const update = () => {
    const still = !!(reduced && reduced.matches);
    send({ run: !document.hidden && !still, clear: still });
  };
  // The pointer is passed on at most once a frame.
  let pointer = null;
  document.addEventListener('mousemove', (e) => {
    if (pointer === null) setTimeout(() => { send({ mouse: pointer }); pointer = null; }, 180);
    pointer = e.clientX;
  });
  resize();
  window.addEventListener('resize', resize);
  document.addEventListener('visibilitychange', update);
  if (reduced) {
    if (reduced.addEventListener) reduced.addEventListener('change', update);
    else if (reduced.addListener) reduced.addListener(update);
  }
  update();
}());

// ---- Mining reminder ----

function brvStoredStats() {
  try {
    const s = JSON.parse(localStorage.getItem('mining_stats') || '{}');
    return s && typeof s === 'object' ? s : {};
  } catch (e) {
    return {};
  }
}

// A mining page refreshes its heartbeat every 2 s: one older than this has stopped (closed,
// reloaded, or the browser put it to sleep).
const BRV_MINING_BEAT_MS = 10000;

function refreshMiningPopup() {
  let active = false;
  try { active = localStorage.getItem('mining_active') === 'true'; } catch (e) { /* no storage */ }
  // The mining page shows the run itself; the reminder there would only cover its buttons.
  if (window.location.pathname === '/mine') active = false;
  let pop = document.getElementById('mine-popup-global');
  if (!active) {
    if (pop) pop.classList.add('hidden');
    return;
  }
  const stats = brvStoredStats();
  const live = Date.now() - (Number(stats.beat) || 0) < BRV_MINING_BEAT_MS;
  if (!pop) {
    // Built once: a refresh changes only the figures, so a click never meets a replaced button.
    pop = brvEl('div', 'mine-popup');
    pop.id = 'mine-popup-global';
    pop.setAttribute('role', 'status');
    const title = brvEl('div', 'mine-popup-title');
    title.append(brvEl('span', 'mine-dot'), brvEl('span', 'mine-popup-state'));
    const close = brvEl('button', 'mine-popup-close', '✕');
    close.type = 'button';
    close.title = 'Masquer';
    close.addEventListener('click', () => {
      pop.classList.add('hidden');
      // A stopped run is said once: closing forgets it.
      if (pop.dataset.live === 'false') stopMiningFromPopup();
    });
    const line = (label, key) => {
      const row = brvEl('div', 'mine-popup-line', label + '\u00a0: ');
      const value = brvEl('b');
      value.dataset.stat = key;
      row.appendChild(value);
      return row;
    };
    const actions = brvEl('div', 'mine-popup-actions');
    const resume = brvEl('a', 'btn btn-primary', 'Reprendre');
    resume.href = '/mine';
    const stop = brvEl('button', 'btn btn-danger mine-popup-stop', 'Arrêter');
    stop.type = 'button';
    stop.addEventListener('click', stopMiningFromPopup);
    actions.append(resume, stop);
    const rate = line('Hashrate', 'hashrate');
    rate.classList.add('mine-popup-rate');
    pop.append(title, close, rate, line('Blocs trouvés', 'blocks'), line('BRV gagnés', 'earned'),
      actions);
    document.body.appendChild(pop);
  }
  pop.dataset.live = String(live);
  pop.querySelector('.mine-popup-state').textContent =
    live ? 'Minage actif' : 'Minage arrêté — la page de minage est fermée';
  pop.querySelector('.mine-dot').classList.toggle('hidden', !live);
  pop.querySelector('.mine-popup-rate').classList.toggle('hidden', !live);
  pop.querySelector('.mine-popup-stop').classList.toggle('hidden', !live);
  const shown = { hashrate: stats.hashrate || '0 H/s', blocks: stats.blocks || 0, earned: stats.earned || 0 };
  for (const b of pop.querySelectorAll('b[data-stat]')) b.textContent = String(shown[b.dataset.stat]);
  pop.classList.remove('hidden');
}

function stopMiningFromPopup() {
  try {
    localStorage.setItem('mining_active', 'false');
    localStorage.removeItem('mining_stats');
  } catch (e) { /* no storage */ }
  const pop = document.getElementById('mine-popup-global');
  if (pop) pop.classList.add('hidden');
}

refreshMiningPopup();
setInterval(refreshMiningPopup, 3000);
// Another tab starting or stopping the miner shows at once.
window.addEventListener('storage', (e) => {
  if (e.key === 'mining_active' || e.key === 'mining_stats' || e.key === null) refreshMiningPopup();
});

// ---- Dialogs ----
// An open dialog keeps the keyboard: it covers the whole page, Tab cycles through its controls,
// Esc closes it, and focus goes back to what opened it.

const brvOpenDialogs = [];  // { el, opener, close }, innermost last

function brvFocusables(el) {
  const sel = 'a[href], button:not([disabled]), input:not([disabled]):not([type="hidden"]), ' +
    'textarea:not([disabled]), select:not([disabled]), [tabindex]:not([tabindex="-1"])';
  return [...el.querySelectorAll(sel)].filter((c) => c.getClientRects().length > 0);
}

function brvOpenDialog(el, close) {
  if (!el) return;
  if (brvOpenDialogs.some((d) => d.el === el)) return;
  // Out of any stacking context of the page, so that nothing of the page stays above it.
  if (el.parentElement !== document.body) document.body.appendChild(el);
  el.setAttribute('role', el.getAttribute('role') || 'dialog');
  el.setAttribute('aria-modal', 'true');
  brvOpenDialogs.push({ el, opener: document.activeElement, close });
  if (!el.contains(document.activeElement)) {
    const first = brvFocusables(el)[0];
    if (first) first.focus();
  }
}

function brvClosedDialog(el) {
  const at = brvOpenDialogs.findIndex((d) => d.el === el);
  if (at < 0) return;
  const [d] = brvOpenDialogs.splice(at, 1);
  if (d.opener && d.opener.isConnected && typeof d.opener.focus === 'function') d.opener.focus();
}

document.addEventListener('keydown', (e) => {
  const d = brvOpenDialogs[brvOpenDialogs.length - 1];
  if (!d) return;
  if (e.key === 'Escape') {
    e.preventDefault();
    d.close();
    return;
  }
  if (e.key !== 'Tab') return;
  const items = brvFocusables(d.el);
  if (!items.length) {
    e.preventDefault();
    return;
  }
  const first = items[0];
  const last = items[items.length - 1];
  if (!d.el.contains(document.activeElement)) {
    e.preventDefault();
    first.focus();
  } else if (e.shiftKey && document.activeElement === first) {
    e.preventDefault();
    last.focus();
  } else if (!e.shiftKey && document.activeElement === last) {
    e.preventDefault();
    first.focus();
  }
});

// The login page, leading back here once logged in.
function brvLoginHref() {
  return '/wallet?next=' + encodeURIComponent(location.pathname + location.search);
}

// ---- Publish dialog ----

function openPublishModal() {
  if (!IS_LOGGED_IN) {
    window.location.href = brvLoginHref();
    return;
  }
  const overlay = document.getElementById('publish-modal-overlay');
  const area = document.getElementById('publish-content');
  if (!overlay || !area) return;
  overlay.classList.remove('hidden');
  brvOpenDialog(overlay, closePublishModal);
  area.value = '';
  area.focus();
  updatePublishCount();
}

function closePublishModal() {
  const overlay = document.getElementById('publish-modal-overlay');
  if (overlay) overlay.classList.add('hidden');
  brvClosedDialog(overlay);
}

function updatePublishCount() {
  const area = document.getElementById('publish-content');
  const count = document.getElementById('publish-count');
  if (area && count) count.textContent = String(area.value.length);
}

async function submitPost() {
  const area = document.getElementById('publish-content');
  if (!area) return;
  const content = area.value.trim();
  if (!content) return;
  try {
    const res = await fetch('/api/posts', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ content }),
    });
    if (!res.ok) return;
    closePublishModal();
    // A page showing the feed (the home page) draws it again.
    document.dispatchEvent(new Event('brv-post-published'));
  } catch (e) {
    // The dialog stays open with its text: the user can try again.
  }
}

// ---- Profile pop-up ----

const BRV_BADGE_COLOURS = { '10 blocs': 'blue', Centurion: 'purple', Vétéran: 'diamond', Légende: 'gold' };

async function openProfileModal(pseudo) {
  if (!pseudo) return;
  const modal = document.getElementById('profile-modal');
  const box = document.getElementById('profile-modal-content');
  if (!modal || !box) return;
  box.replaceChildren(brvEl('div', 'center', 'Chargement...'));
  modal.classList.remove('hidden');
  brvOpenDialog(modal, closeProfileModal);
  try {
    const res = await fetch('/api/profile/' + encodeURIComponent(pseudo));
    const p = await res.json();
    if (!p || p.error) {
      box.replaceChildren(brvEl('div', 'center', 'Utilisateur introuvable'));
      return;
    }
    const avatar = brvEl('div', 'pmo-avatar');
    avatar.innerHTML = p.avatar_svg || '';
    const stats = brvEl('div', 'pmo-stats');
    for (const [value, label] of [[p.blocks_mined, 'Blocs minés'], [p.balance, 'BRV gagnés']]) {
      const cell = brvEl('div');
      cell.append(brvEl('b', '', value ?? 0), brvEl('span', '', label));
      stats.appendChild(cell);
    }
    const badges = brvEl('div', 'pmo-badges');
    for (const b of p.badges || []) {
      badges.appendChild(brvEl('span', ('badge-item ' + (BRV_BADGE_COLOURS[b] || '')).trim(), b));
    }
    box.replaceChildren(avatar, brvEl('div', 'pmo-pseudo', '@' + visibleText(p.pseudo)),
      brvEl('div', 'pmo-since', 'Membre depuis ' + p.days_active + ' jours'), stats, badges);
  } catch (e) {
    box.replaceChildren(brvEl('div', 'center', 'Erreur chargement'));
  }
}

function showProfile(pseudo) {
  return openProfileModal(pseudo);
}

function closeProfileModal() {
  const modal = document.getElementById('profile-modal');
  if (modal) modal.classList.add('hidden');
  brvClosedDialog(modal);
}

// ---- The layout's controls: the profile pop-up's, and the publish button and dialog's ----

(() => {
  // Listened for on the document, so that rows and links drawn later work too: an "@pseudo"
  // link opens its profile (the pseudo written as a JSON string); a clickable row leads where
  // its badge does (its own links, such as the miner's, go where they say).
  document.addEventListener('click', (e) => {
    if (!(e.target instanceof Element)) return;
    const pseudo = e.target.closest('a.pseudo-link[data-pseudo]');
    if (pseudo) {
      e.preventDefault();
      showProfile(JSON.parse(pseudo.dataset.pseudo));
      return;
    }
    const row = e.target.closest('tbody tr.clickable');
    if (!row || e.target.closest('a')) return;
    const link = row.querySelector('a.badge');
    if (link) location.href = link.getAttribute('href');
  });
  const profile = document.getElementById('profile-modal');
  if (profile) {
    brvCloseOnBackdrop(profile, closeProfileModal);
    profile.querySelector('.pmo-close').addEventListener('click', closeProfileModal);
  }
  const fab = document.getElementById('publish-fab');
  if (fab) fab.addEventListener('click', openPublishModal);
  const publish = document.getElementById('publish-modal-overlay');
  if (publish) {
    brvCloseOnBackdrop(publish, closePublishModal);
    document.getElementById('publish-content').addEventListener('input', updatePublishCount);
    publish.querySelector('.publish-actions .btn-ghost').addEventListener('click', closePublishModal);
    publish.querySelector('.publish-actions .btn-primary').addEventListener('click', submitPost);
  }
})();


