// Home page: the bar of the block in progress follows the tip through /api/stats.
const BLOCK_INTERVAL = 180;

function drawBlockProgress() {
  const elapsed = Math.max(0, Math.floor(Date.now() / 1000) - _bpTs);
  const percent = Math.min(99, Math.floor(elapsed / BLOCK_INTERVAL * 100));
  const remaining = Math.max(0, BLOCK_INTERVAL - elapsed);
  const fill = document.getElementById('bp-fill');
  const text = document.getElementById('bp-time');
  if (fill) fill.style.width = percent + '%';
  if (!text) return;
  if (remaining === 0) text.textContent = 'Imminent...';
  else if (remaining < 60) text.textContent = 'Reste ~' + remaining + 's (' + percent + '%)';
  else text.textContent = 'Reste ~' + Math.ceil(remaining / 60) + 'min (' + percent + '%)';
}

// A new tip: the figures and the latest-blocks table come again from the server's own page, so
// they read exactly as after a reload.
async function refreshChainPanels() {
  try {
    const res = await fetch('/', { headers: { Accept: 'text/html' } });
    if (!res.ok) return;
    const fresh = new DOMParser().parseFromString(await res.text(), 'text/html');
    for (const sel of ['.stats-grid', '.blocks-table tbody', '.tz-note']) {
      const now = document.querySelector(sel);
      const next = fresh.querySelector(sel);
      if (now && next) now.replaceWith(document.adoptNode(next));
    }
    brvShowAges();
  } catch (e) {
    // The next new block tries again.
  }
}

async function refreshBlockProgress() {
  try {
    const res = await fetch('/api/stats');
    const s = await res.json();
    // A new tip, or another chain of the same length taken from a peer.
    if (s.last_block !== _bpIdx || s.last_block_timestamp !== _bpTs) {
      refreshChainPanels();
      _bpIdx = s.last_block;
      _bpTs = s.last_block_timestamp;
      document.getElementById('bp-next').textContent = '#' + (s.last_block + 1);
      document.getElementById('bp-diff').textContent = s.difficulty;
    }
    drawBlockProgress();
  } catch (e) {
    // The next refresh tries again.
  }
}

// ---- Activity, leaderboard, community feed ----
// Outside text reaches the page through textContent only; avatars are the server's SVG markup.

function escHtml(text) {
  return String(text).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;').replace(/'/g, '&#39;');
}

function relAge(iso) {
  const s = Math.floor((Date.now() - new Date(iso).getTime()) / 1000);
  if (!(s >= 60)) return "à l'instant";
  if (s < 3600) return Math.floor(s / 60) + 'min';
  if (s < 86400) return Math.floor(s / 3600) + 'h';
  return Math.floor(s / 86400) + 'j';
}

function homeEl(tag, className, text) {
  const el = document.createElement(tag);
  if (className) el.className = className;
  if (text !== undefined) el.textContent = String(text);
  return el;
}

function svgBox(tag, className, svg) {
  const el = homeEl(tag, className);
  el.innerHTML = svg || '';
  return el;
}

function homeButton(className, text, onClick) {
  const b = homeEl('button', className, text);
  b.type = 'button';
  b.addEventListener('click', onClick);
  return b;
}

function viewerOwns(pseudo) {
  return IS_LOGGED_IN && pseudo === CURRENT_PSEUDO;
}

async function getJSON(url) {
  const res = await fetch(url);
  if (!res.ok) throw new Error(String(res.status));
  return res.json();
}

async function loadActivity() {
  const list = document.getElementById('activity-feed');
  if (!list) return;
  let items;
  try { items = await getJSON('/api/activity'); } catch (e) { return; }
  if (!items || !items.length) {
    list.replaceChildren(homeEl('div', 'af-loading', 'Aucune activité.'));
    return;
  }
  list.replaceChildren(...items.map((it) => {
    const row = homeEl('div', 'af-item');
    row.append(homeEl('span', 'af-dot ' + String(it.type || '')), homeEl('span', 'af-text', visibleText(it.text)),
      homeEl('span', 'af-time', it.time));
    return row;
  }));
}

async function loadLeaderboard() {
  const board = document.getElementById('leaderboard');
  if (!board) return;
  let rows;
  try { rows = await getJSON('/api/leaderboard'); } catch (e) { return; }
  if (!rows || !rows.length) {
    board.replaceChildren(homeEl('div', 'af-loading', 'Aucun mineur.'));
    return;
  }
  const medals = ['🥇', '🥈', '🥉'];
  board.replaceChildren(...rows.slice(0, 8).map((r, i) => {
    const row = homeEl('div', 'lb-row');
    row.addEventListener('click', () => showProfile(r.pseudo));
    row.append(homeEl('span', 'lb-rank' + (i < 3 ? ' top' : ''), medals[i] || '#' + (i + 1)),
      svgBox('span', 'lb-avatar', r.avatar_svg), homeEl('span', 'lb-pseudo', '@' + visibleText(r.pseudo)),
      homeEl('span', 'lb-blocks', r.blocks + ' blocs'));
    return row;
  }));
}

function setReactionButtons(postId, likes, dislikes, mine) {
  const like = document.getElementById('like-' + postId);
  const dislike = document.getElementById('dislike-' + postId);
  if (like) {
    like.textContent = '👍 ' + likes;
    like.classList.toggle('active', mine === 'like');
  }
  if (dislike) {
    dislike.textContent = '👎 ' + dislikes;
    dislike.classList.toggle('active', mine === 'dislike');
  }
}

function postCard(p) {
  const card = homeEl('div', 'post-card');
  card.id = 'post-' + p.id;
  const open = () => openProfileModal(p.pseudo);
  const head = homeEl('div', 'post-header');
  const avatar = svgBox('span', 'post-avatar', p.avatar_svg);
  avatar.title = '@' + visibleText(p.pseudo);
  avatar.addEventListener('click', open);
  const who = homeEl('span', 'post-pseudo', '@' + visibleText(p.pseudo));
  who.addEventListener('click', open);
  head.append(avatar, who, homeEl('span', 'post-age', relAge(p.created_at)));
  if (viewerOwns(p.pseudo)) {
    const del = homeButton('post-delete-btn', '🗑', () => deletePost(p.id));
    del.title = 'Supprimer';
    head.appendChild(del);
  }
  const actions = homeEl('div', 'post-actions');
  const like = homeButton('post-react-btn', '', () => reactPost(p.id, 'like'));
  like.id = 'like-' + p.id;
  const dislike = homeButton('post-react-btn', '', () => reactPost(p.id, 'dislike'));
  dislike.id = 'dislike-' + p.id;
  actions.append(like, dislike,
    homeButton('post-comment-btn', '💬 Commenter', () => toggleCommentBox(p.id)),
    homeButton('post-view-btn', 'Voir commentaires', () => openCommentsModal(p.id)));
  const box = homeEl('div', 'post-comment-box hidden');
  box.id = 'pcb-' + p.id;
  const input = homeEl('input', 'post-comment-input');
  input.id = 'pci-' + p.id;
  input.type = 'text';
  input.placeholder = 'Votre commentaire...';
  input.maxLength = 200;
  input.addEventListener('keydown', (e) => { if (e.key === 'Enter') submitComment(p.id); });
  box.append(input, homeButton('post-comment-submit', 'Envoyer', () => submitComment(p.id)));
  card.append(head, homeEl('div', 'post-content', p.content), actions, box);
  return card;
}

async function loadPosts() {
  const feed = document.getElementById('posts-feed');
  if (!feed) return;
  let posts;
  try {
    posts = await getJSON('/api/posts');
  } catch (e) {
    feed.replaceChildren(homeEl('div', 'posts-empty', 'Erreur de chargement.'));
    return;
  }
  if (!posts || !posts.length) {
    feed.replaceChildren(homeEl('div', 'posts-empty posts-none',
      'Aucune publication pour le moment. Soyez le premier !'));
    return;
  }
  feed.replaceChildren(...posts.map(postCard));
  for (const p of posts) setReactionButtons(p.id, p.likes, p.dislikes, p.user_reaction || '');
}

// The periodic reload would throw away a comment being written: it waits for the next turn.
function reloadPostsUnlessWriting() {
  const writing = [...document.querySelectorAll('.post-comment-input')].some((i) => i.value !== '');
  if (!writing) loadPosts();
}

async function reactPost(postId, reaction) {
  if (!IS_LOGGED_IN) {
    window.location.href = brvLoginHref();
    return;
  }
  try {
    const res = await fetch('/api/posts/react', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ post_id: postId, reaction }),
    });
    if (!res.ok) return;
    const r = await res.json();
    setReactionButtons(postId, r.likes, r.dislikes, r.user_reaction);
  } catch (e) {
    // Left as it was; the next reload shows the truth.
  }
}

async function deletePost(postId) {
  if (!confirm('Supprimer ce post ?')) return;
  try {
    const res = await fetch('/api/posts?id=' + encodeURIComponent(postId), { method: 'DELETE' });
    if (!res.ok) return;
    const card = document.getElementById('post-' + postId);
    if (card) card.remove();
  } catch (e) { /* left as it was */ }
}

function toggleCommentBox(postId) {
  const box = document.getElementById('pcb-' + postId);
  if (!box) return;
  box.classList.toggle('hidden');
  if (!box.classList.contains('hidden')) {
    const input = document.getElementById('pci-' + postId);
    if (input) input.focus();
  }
}

async function submitComment(postId) {
  const input = document.getElementById('pci-' + postId);
  if (!input) return;
  const content = input.value.trim();
  if (!content) return;
  try {
    await fetch('/api/posts/comments', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ post_id: postId, content }),
    });
  } catch (e) { /* the box closes all the same */ }
  input.value = '';
  const box = document.getElementById('pcb-' + postId);
  if (box) box.classList.add('hidden');
}

async function openCommentsModal(postId) {
  const modal = document.getElementById('comments-modal');
  const list = document.getElementById('comments-list');
  if (!modal || !list) return;
  list.replaceChildren(homeEl('div', 'af-loading', 'Chargement...'));
  modal.classList.remove('hidden');
  brvOpenDialog(modal, closeCommentsModal);
  let comments;
  try {
    comments = await getJSON('/api/posts/comments?post_id=' + encodeURIComponent(postId));
  } catch (e) {
    list.replaceChildren(homeEl('div', 'red', 'Erreur'));
    return;
  }
  if (!comments || !comments.length) {
    list.replaceChildren(homeEl('div', 'af-loading', 'Aucun commentaire.'));
    return;
  }
  list.replaceChildren(...comments.map((c) => {
    const row = homeEl('div', 'comment-item');
    row.id = 'cmt-' + c.id;
    const body = homeEl('div', 'comment-body');
    const head = homeEl('div', 'comment-head');
    const who = homeEl('span', 'comment-pseudo', '@' + visibleText(c.pseudo));
    who.addEventListener('click', () => openProfileModal(c.pseudo));
    head.append(who, homeEl('span', 'comment-age', relAge(c.created_at)));
    if (viewerOwns(c.pseudo)) {
      const del = homeButton('comment-delete-btn', '🗑', (e) => deleteComment(c.id, e.currentTarget));
      del.title = 'Supprimer';
      head.appendChild(del);
    }
    body.append(head, homeEl('div', 'comment-text', c.content));
    row.append(svgBox('span', 'comment-avatar', c.avatar_svg), body);
    return row;
  }));
}

async function deleteComment(commentId, button) {
  if (!confirm('Supprimer ce commentaire ?')) return;
  if (button) button.disabled = true;
  try {
    const res = await fetch('/api/posts/comments?id=' + encodeURIComponent(commentId),
      { method: 'DELETE' });
    if (res.ok) {
      const row = document.getElementById('cmt-' + commentId);
      if (row) row.remove();
      return;
    }
  } catch (e) { /* left as it was */ }
  if (button) button.disabled = false;
}

function closeCommentsModal() {
  const modal = document.getElementById('comments-modal');
  if (modal) modal.classList.add('hidden');
  brvClosedDialog(modal);
}

// Starts once the whole page, the layout's common script included, has run.
function homeStart() {
  drawBlockProgress();
  setInterval(refreshBlockProgress, 5000);
  loadActivity();
  loadLeaderboard();
  if (typeof cwpInit === 'function') cwpInit();  // the market widget, when the page has it
  loadPosts();
  setInterval(loadActivity, 30000);
  setInterval(reloadPostsUnlessWriting, 30000);
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', homeStart);
else homeStart();
