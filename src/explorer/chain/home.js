// Home page: the bar of the block in progress follows the tip through /api/stats; the activity,
// leaderboard and community feed. Its state stays inside this closure.
(() => {
  const BLOCK_INTERVAL = 180;
  // The tip the page was written for; the live refresh moves them on.
  let { lastIndex: _bpIdx, lastTimestamp: _bpTs } = brvPageData('home-data');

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

  function relAge(iso) {
    return brvAge(Math.floor((Date.now() - new Date(iso).getTime()) / 1000), true);
  }

  function svgBox(tag, className, svg) {
    const el = brvEl(tag, className);
    el.innerHTML = svg || '';
    return el;
  }

  function homeButton(className, text, onClick) {
    const b = brvEl('button', className, text);
    b.type = 'button';
    b.addEventListener('click', onClick);
    return b;
  }

  function viewerOwns(pseudo) {
    return IS_LOGGED_IN && pseudo === CURRENT_PSEUDO;
  }

  async function loadActivity() {
    const list = document.getElementById('activity-feed');
    if (!list) return;
    let items;
    try { items = await brvGetJSON('/api/activity'); } catch (e) { return; }
    if (!items || !items.length) {
      list.replaceChildren(brvEl('div', 'af-loading', 'Aucune activité.'));
      return;
    }
    list.replaceChildren(...items.map((it) => {
      const row = brvEl('div', 'af-item');
      row.append(brvEl('span', 'af-dot ' + String(it.type || '')), brvEl('span', 'af-text', visibleText(it.text)),
        brvEl('span', 'af-time', it.time));
      return row;
    }));
  }

  async function loadLeaderboard() {
    const board = document.getElementById('leaderboard');
    if (!board) return;
    let rows;
    try { rows = await brvGetJSON('/api/leaderboard'); } catch (e) { return; }
    if (!rows || !rows.length) {
      board.replaceChildren(brvEl('div', 'af-loading', 'Aucun mineur.'));
      return;
    }
    const medals = ['🥇', '🥈', '🥉'];
    board.replaceChildren(...rows.slice(0, 8).map((r, i) => {
      const row = brvEl('div', 'lb-row');
      row.addEventListener('click', () => showProfile(r.pseudo));
      row.append(brvEl('span', 'lb-rank' + (i < 3 ? ' top' : ''), medals[i] || '#' + (i + 1)),
        svgBox('span', 'lb-avatar', r.avatar_svg), brvEl('span', 'lb-pseudo', '@' + visibleText(r.pseudo)),
        brvEl('span', 'lb-blocks', r.blocks + ' blocs'));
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
    const card = brvEl('div', 'post-card');
    card.id = 'post-' + p.id;
    const open = () => openProfileModal(p.pseudo);
    const head = brvEl('div', 'post-header');
    const avatar = svgBox('span', 'post-avatar', p.avatar_svg);
    avatar.title = '@' + visibleText(p.pseudo);
    avatar.addEventListener('click', open);
    const who = brvEl('span', 'post-pseudo', '@' + visibleText(p.pseudo));
    who.addEventListener('click', open);
    head.append(avatar, who, brvEl('span', 'post-age', relAge(p.created_at)));
    if (viewerOwns(p.pseudo)) {
      const del = homeButton('post-delete-btn', '🗑', () => deletePost(p.id));
      del.title = 'Supprimer';
      head.appendChild(del);
    }
    const actions = brvEl('div', 'post-actions');
    const like = homeButton('post-react-btn', '', () => reactPost(p.id, 'like'));
    like.id = 'like-' + p.id;
    const dislike = homeButton('post-react-btn', '', () => reactPost(p.id, 'dislike'));
    dislike.id = 'dislike-' + p.id;
    actions.append(like, dislike,
      homeButton('post-comment-btn', '💬 Commenter', () => toggleCommentBox(p.id)),
      homeButton('post-view-btn', 'Voir commentaires', () => openCommentsModal(p.id)));
    const box = brvEl('div', 'post-comment-box hidden');
    box.id = 'pcb-' + p.id;
    const input = brvEl('input', 'post-comment-input');
    input.id = 'pci-' + p.id;
    input.type = 'text';
    input.placeholder = 'Votre commentaire...';
    input.maxLength = 200;
    input.addEventListener('keydown', (e) => { if (e.key === 'Enter') submitComment(p.id); });
    box.append(input, homeButton('post-comment-submit', 'Envoyer', () => submitComment(p.id)));
    card.append(head, brvEl('div', 'post-content', p.content), actions, box);
    return card;
  }

  async function loadPosts() {
    const feed = document.getElementById('posts-feed');
    if (!feed) return;
    let posts;
    try {
      posts = await brvGetJSON('/api/posts');
    } catch (e) {
      feed.replaceChildren(brvEl('div', 'posts-empty', 'Erreur de chargement.'));
      return;
    }
    if (!posts || !posts.length) {
      feed.replaceChildren(brvEl('div', 'posts-empty posts-none',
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
    list.replaceChildren(brvEl('div', 'af-loading', 'Chargement...'));
    modal.classList.remove('hidden');
    brvOpenDialog(modal, closeCommentsModal);
    let comments;
    try {
      comments = await brvGetJSON('/api/posts/comments?post_id=' + encodeURIComponent(postId));
    } catch (e) {
      list.replaceChildren(brvEl('div', 'red', 'Erreur'));
      return;
    }
    if (!comments || !comments.length) {
      list.replaceChildren(brvEl('div', 'af-loading', 'Aucun commentaire.'));
      return;
    }
    list.replaceChildren(...comments.map((c) => {
      const row = brvEl('div', 'comment-item');
      row.id = 'cmt-' + c.id;
      const body = brvEl('div', 'comment-body');
      const head = brvEl('div', 'comment-head');
      const who = brvEl('span', 'comment-pseudo', '@' + visibleText(c.pseudo));
      who.addEventListener('click', () => openProfileModal(c.pseudo));
      head.append(who, brvEl('span', 'comment-age', relAge(c.created_at)));
      if (viewerOwns(c.pseudo)) {
        const del = homeButton('comment-delete-btn', '🗑', (e) => deleteComment(c.id, e.currentTarget));
        del.title = 'Supprimer';
        head.appendChild(del);
      }
      body.append(head, brvEl('div', 'comment-text', c.content));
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

  function bindPage() {
    document.addEventListener('brv-post-published', () => loadPosts());
    const modal = document.getElementById('comments-modal');
    if (modal) {
      brvCloseOnBackdrop(modal, closeCommentsModal);
      modal.querySelector('.pmo-close').addEventListener('click', closeCommentsModal);
    }
  }

  // Starts once the whole page, the layout's common script included, has run.
  function homeStart() {
    drawBlockProgress();
    setInterval(refreshBlockProgress, 5000);
    loadActivity();
    loadLeaderboard();
    if (window.brvMarketWidget) window.brvMarketWidget.start();  // when the page has it
    loadPosts();
    setInterval(loadActivity, 30000);
    setInterval(reloadPostsUnlessWriting, 30000);
  }

  bindPage();
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', homeStart);
  else homeStart();
})();
