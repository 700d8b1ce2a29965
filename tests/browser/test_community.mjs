// The home page's community panels in Chromium with two signed-in users and a visitor: posting,
// likes and dislikes, comments, deletions, the profile pop-up from the leaderboard and from a
// block page, the mining reminder, and hostile pseudos, posts and comments that must stay text.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';

import {
  blockHash, CHROMIUM_ARGS, freePort, scratchDir, keepShot, shotDir, startExplorer, stopExplorer, waitListening,
} from './lib.mjs';

// Each payload, if it ever ran, would raise window.__xss.
const PAYLOADS = [
  '<img src=x onerror="window.__xss++">',
  '</script><script>window.__xss++</script>',
  '"><svg onload="window.__xss++">',
  "');window.__xss++;('",
  '<a href="javascript:window.__xss++">lien</a>\u2028\u202e inversé',
];
const EVIL = `<img src=x onerror=window.__xss++>'"`;  // the first user's pseudo
const EVIL_ADDR = 'BRV' + 'e1'.repeat(16);
const BOB = 'bob';
const PASSWORD = 'motdepasse';

function fixtureChain() {
  const blocks = [{
    Index: 0, Timestamp: 1742000000, Transactions: ['Brimvale Genesis Block - BRV - 2026'],
    PreviousHash: '0'.repeat(64), Hash: '0'.repeat(48) + 'brimvalegenesis00', Nonce: 0, Difficulty: 3,
    Reward: 11, MinerAddress: 'genesis',
  }];
  const now = Math.floor(Date.now() / 1000);
  for (const [i, miner] of [EVIL_ADDR, EVIL_ADDR, 'BRV' + '7'.repeat(32)].entries()) {
    const prev = blocks[blocks.length - 1];
    const b = {
      Index: i + 1, Timestamp: now - 600 + i * 60, Transactions: [], PreviousHash: prev.Hash, Hash: '',
      Nonce: 0, Difficulty: 0, Reward: 11, MinerAddress: miner,
    };
    b.Hash = blockHash(b.Index, b.Timestamp, [], b.PreviousHash, 0, miner);
    blocks.push(b);
  }
  return { blocks, difficulty: 1, total_supply: 44 };
}

function insertAccounts(work, accounts) {
  const script = `
import json, sqlite3, sys, time
con = sqlite3.connect(sys.argv[1])
now = int(time.time() * 1000)
for a in json.loads(sys.argv[2]):
    con.execute("INSERT INTO users (id, email, password_hash, pseudo, address, pub_key, shape, "
                "body_color, bg_color, expression, eyes, mouth, accessory, verified, verify_token, "
                "is_scammer, created_at, updated_at) VALUES (?,?,?,?,?,'','circle',?,'#1a2a1e','',"
                "'gros','sourire','couronne',1,'',0,?,?)",
                (a["id"], a["email"], a["hash"], a["pseudo"], a["address"], a["color"],
                 now - a["days"] * 86400000, now))
con.commit()
`;
  const hash = crypto.createHash('sha256').update(PASSWORD + 'qz_pepper_value_77').digest('hex');
  const rows = accounts.map((a, i) => ({ id: `70726f66696c65${String(i).padStart(10, '0')}`, hash, ...a }));
  execFileSync('/usr/bin/python3', ['-c', script, path.join(work, 'brimvale.db'), JSON.stringify(rows)]);
}

async function waitFor(fn, what, ms = 10000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`timed out: ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

const work = scratchDir('brv-community-');
fs.writeFileSync(path.join(work, 'brimvale_chain.json'), JSON.stringify(fixtureChain()));
const port = await freePort();
const base = `http://127.0.0.1:${port}`;
const explorer = startExplorer(work, port);
let browser;
try {
  await waitListening(port, explorer);
  insertAccounts(work, [
    { email: 'evil@example.test', pseudo: EVIL, address: EVIL_ADDR, color: '#ff9f43', days: 40 },
    { email: 'bob@example.test', pseudo: BOB, address: 'BRV' + 'b0'.repeat(16), color: '#00e85a', days: 2 },
  ]);
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: CHROMIUM_ARGS });
  const errors = [];
  async function user(email) {
    const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
    await context.addInitScript(() => { window.__xss = 0; });
    if (email) {
      const r = await context.request.post(`${base}/api/auth/login`, { data: { email, password: PASSWORD } });
      assert.equal(r.status(), 200, await r.text());
    }
    const page = await context.newPage();
    page.on('pageerror', (e) => errors.push(e.message));
    page.on('dialog', (d) => (d.type() === 'confirm' ? d.accept() : d.dismiss().then(() => errors.push(`dialog ${d.message()}`))));
    return page;
  }
  const evil = await user('evil@example.test');
  const bob = await user('bob@example.test');
  const visitor = await user(null);

  // Bob posts through the API; the first user through the publish dialog, twice in a row.
  const bobPost = await bob.request.post(`${base}/api/posts`, { data: { content: PAYLOADS[1] } });
  assert.equal(bobPost.status(), 200);
  const bobPostId = (await bobPost.json()).post.id;
  // The feed's periodic reload is held: a new post shows because publishing reloads the feed.
  await evil.addInitScript(() => {
    const setI = window.setInterval;
    window.setInterval = (fn, ms, ...a) => (ms === 30000 ? 0 : setI(fn, ms, ...a));
  });
  await evil.goto(base + '/');
  await evil.waitForSelector(`#post-${bobPostId}`);
  for (const text of [PAYLOADS[0], PAYLOADS[2]]) {
    await evil.click('#publish-fab');
    await evil.fill('#publish-content', `  ${text}  `);
    assert.equal(await evil.textContent('#publish-count'), String(text.length + 4));
    await evil.click('.publish-modal .btn-primary');
    await evil.waitForFunction((t) => [...document.querySelectorAll('.post-content')].some((e) => e.textContent === t), text);
    assert.ok(await evil.$eval('#publish-modal-overlay', (e) => e.classList.contains('hidden')));
  }
  // Blank text is not sent; Escape closes the dialog.
  await evil.click('#publish-fab');
  await evil.fill('#publish-content', '   ');
  await evil.click('.publish-modal .btn-primary');
  assert.ok(await evil.$eval('#publish-modal-overlay', (e) => !e.classList.contains('hidden')));
  await evil.keyboard.press('Escape');
  assert.ok(await evil.$eval('#publish-modal-overlay', (e) => e.classList.contains('hidden')));

  const posts = await (await evil.request.get(`${base}/api/posts`)).json();
  assert.equal(posts.length, 3);
  const evilPostId = posts[0].id;
  // Own posts carry the delete button, the other's does not; pseudos show literally.
  assert.ok(await evil.$(`#post-${evilPostId} .post-delete-btn`));
  assert.equal(await evil.$(`#post-${bobPostId} .post-delete-btn`), null);
  assert.equal(await evil.textContent(`#post-${evilPostId} .post-pseudo`), '@' + EVIL);

  // Bob likes, likes again, dislikes; comments twice with Enter and the button.
  await bob.goto(base + '/');
  await bob.waitForSelector(`#like-${evilPostId}`);
  const counts = () => bob.evaluate((id) => [document.getElementById('like-' + id).textContent,
    document.getElementById('like-' + id).classList.contains('active'),
    document.getElementById('dislike-' + id).textContent,
    document.getElementById('dislike-' + id).classList.contains('active')], evilPostId);
  await bob.click(`#like-${evilPostId}`);
  await waitFor(async () => (await counts())[0] === '👍 1', 'like shown');
  assert.deepEqual(await counts(), ['👍 1', true, '👎 0', false]);
  await bob.click(`#like-${evilPostId}`);
  await waitFor(async () => (await counts())[0] === '👍 0', 'like taken back');
  await bob.click(`#dislike-${evilPostId}`);
  await waitFor(async () => (await counts())[2] === '👎 1', 'dislike shown');
  assert.deepEqual(await counts(), ['👍 0', false, '👎 1', true]);
  await bob.click(`#post-${evilPostId} .post-comment-btn`);
  await bob.fill(`#pci-${evilPostId}`, PAYLOADS[3]);
  await bob.press(`#pci-${evilPostId}`, 'Enter');
  await waitFor(() => bob.$eval(`#pcb-${evilPostId}`, (e) => e.classList.contains('hidden')), 'box closed');
  assert.equal(await bob.inputValue(`#pci-${evilPostId}`), '');
  await bob.click(`#post-${evilPostId} .post-comment-btn`);
  await bob.fill(`#pci-${evilPostId}`, PAYLOADS[4]);
  await bob.click(`#pcb-${evilPostId} .post-comment-submit`);
  await waitFor(async () => (await (await bob.request.get(`${base}/api/posts/comments?post_id=${evilPostId}`)).json()).length === 2, 'two comments');

  // The comments modal: bob's own comments carry the delete button, for the author of the post not.
  await evil.reload();
  await evil.waitForSelector(`#post-${evilPostId} .post-view-btn`);
  await evil.click(`#post-${evilPostId} .post-view-btn`);
  await evil.waitForSelector('#comments-list .comment-item');
  assert.deepEqual(await evil.$$eval('#comments-list .comment-text', (es) => es.map((e) => e.textContent)),
    [PAYLOADS[3], PAYLOADS[4].trim()]);
  assert.equal(await evil.$('#comments-list .comment-delete-btn'), null);
  // It covers the whole page, the header and the publish button included.
  assert.deepEqual(await evil.evaluate(() => ['.header', '.publish-fab'].map((sel) => {
    const box = document.querySelector(sel).getBoundingClientRect();
    const top = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
    return document.getElementById('comments-modal').contains(top);
  })), [true, true]);
  await evil.click('#comments-modal .pmo-close');
  assert.ok(await evil.$eval('#comments-modal', (e) => e.classList.contains('hidden')));
  // Esc closes it too, and the keyboard comes back to the button that opened it.
  await evil.focus(`#post-${evilPostId} .post-view-btn`);
  await evil.keyboard.press('Enter');
  await evil.waitForSelector('#comments-modal:not(.hidden)');
  await evil.keyboard.press('Tab');
  assert.ok(await evil.evaluate(() => document.getElementById('comments-modal').contains(document.activeElement)));
  await evil.keyboard.press('Escape');
  assert.ok(await evil.$eval('#comments-modal', (e) => e.classList.contains('hidden')));
  assert.ok(await evil.evaluate((id) => document.activeElement === document.querySelector(`#post-${id} .post-view-btn`), evilPostId));
  await bob.click(`#post-${evilPostId} .post-view-btn`);
  await bob.waitForSelector('#comments-list .comment-delete-btn');
  const firstComment = await bob.$eval('#comments-list .comment-item', (e) => e.id);
  await bob.click(`#${firstComment} .comment-delete-btn`);
  await bob.waitForSelector(`#${firstComment}`, { state: 'detached' });
  assert.equal(await bob.$$eval('#comments-list .comment-item', (es) => es.length), 1);

  // The visitor: 👍 leads to /wallet and sends nothing; no publish button.
  const sent = [];
  visitor.on('request', (r) => { if (r.method() === 'POST') sent.push(r.url()); });
  await visitor.goto(base + '/');
  await visitor.waitForSelector(`#like-${evilPostId}`);
  assert.equal(await visitor.$('#publish-fab'), null);
  assert.equal(await visitor.$('.post-delete-btn'), null);
  await Promise.all([visitor.waitForURL(`${base}/wallet?next=%2F`), visitor.click(`#like-${evilPostId}`)]);
  assert.deepEqual(sent, []);

  // Profile pop-up from the leaderboard, then from a block page.
  await visitor.goto(base + '/');
  await visitor.waitForSelector('#leaderboard .lb-row');
  assert.deepEqual(await visitor.$$eval('#leaderboard .lb-row', (rs) => rs.map((r) => r.textContent)),
    [`🥇@${EVIL}2 blocs`]);
  assert.deepEqual(await visitor.$$eval('#activity-feed .af-text', (rs) => rs.map((r) => r.textContent)), [
    'Bloc #3 trouvé par BRV7777777777777... (+11 BRV)', `Bloc #2 trouvé par @${EVIL} (+11 BRV)`,
    `Bloc #1 trouvé par @${EVIL} (+11 BRV)`]);
  await visitor.click('#leaderboard .lb-row');
  await visitor.waitForSelector('#profile-modal-content .pmo-pseudo');
  const profile = await visitor.evaluate(() => ({
    pseudo: document.querySelector('.pmo-pseudo').textContent,
    since: document.querySelector('.pmo-since').textContent,
    stats: document.querySelector('.pmo-stats').textContent,
    badges: [...document.querySelectorAll('.pmo-badges .badge-item')].map((b) => b.textContent),
    avatar: !!document.querySelector('.pmo-avatar svg'),
  }));
  assert.deepEqual(profile, { pseudo: '@' + EVIL, since: 'Membre depuis 40 jours', stats: '2Blocs minés22BRV gagnés',
    badges: ['Premier bloc', '1 mois'], avatar: true });
  await visitor.keyboard.press('Escape');
  assert.ok(await visitor.$eval('#profile-modal', (e) => e.classList.contains('hidden')));
  // The address page: the pseudo opens the same profile, and a row clicked off its link leads
  // to its block.
  await visitor.goto(`${base}/address/${EVIL_ADDR}`);
  await visitor.click('.pseudo-link');
  await visitor.waitForSelector('#profile-modal-content .pmo-pseudo');
  assert.equal(await visitor.textContent('.pmo-pseudo'), '@' + EVIL);
  await visitor.keyboard.press('Escape');
  const rowBlock = await visitor.textContent('tbody tr.clickable:first-child a.badge');
  await Promise.all([visitor.waitForURL(`${base}/block/${rowBlock.slice(1)}`),
    visitor.click('tbody tr.clickable:first-child td:nth-child(3)')]);
  await visitor.clock.install();  // the reminder's timer below runs on the test's clock
  await visitor.goto(base + '/block/1');
  await visitor.click('.pseudo-link');
  await visitor.waitForSelector('#profile-modal-content .pmo-pseudo');
  assert.equal(await visitor.textContent('.pmo-pseudo'), '@' + EVIL);
  await visitor.click('#profile-modal', { position: { x: 5, y: 5 } });
  assert.ok(await visitor.$eval('#profile-modal', (e) => e.classList.contains('hidden')));
  await visitor.evaluate(() => openProfileModal('personne'));
  await visitor.waitForFunction(() => document.getElementById('profile-modal-content').textContent === 'Utilisateur introuvable');
  await visitor.click('#profile-modal .pmo-close');
  // From here the page's time moves only when the test says so, however slow the machine.
  const pageNow = await visitor.evaluate(() => Date.now());
  await visitor.clock.pauseAt(pageNow + 60_000);

  // The mining reminder: shown within 3 s of mining starting, hidden by the cross until the next
  // refresh, gone after "Arrêter".
  const startMining = () => visitor.evaluate(() => {
    localStorage.setItem('mining_stats', JSON.stringify({ hashrate: '<b>5 H/s</b>', blocks: 2, earned: 22, beat: Date.now() }));
    localStorage.setItem('mining_active', 'true');
  });
  await startMining();
  const reminderShown = () => visitor.evaluate(() => {
    const pop = document.getElementById('mine-popup-global');
    return !!pop && !pop.classList.contains('hidden');
  });
  assert.equal(await reminderShown(), false);
  await visitor.clock.runFor(3000);
  assert.equal(await reminderShown(), true, 'reminder within 3 s');
  assert.match(await visitor.textContent('#mine-popup-global'), /Minage actif.*Hashrate\u00a0: <b>5 H\/s<\/b>Blocs trouvés\u00a0: 2BRV gagnés\u00a0: 22/);
  await visitor.click('#mine-popup-global .mine-popup-close');
  assert.equal(await reminderShown(), false);
  await visitor.clock.runFor(3000);
  assert.equal(await reminderShown(), true, 'back at the next refresh');
  await visitor.click('#mine-popup-global .btn-danger');
  assert.deepEqual(await visitor.evaluate(() => [localStorage.getItem('mining_active'),
    localStorage.getItem('mining_stats'), document.getElementById('mine-popup-global').classList.contains('hidden')]),
  ['false', null, true]);
  // A mining page that stops refreshing its heartbeat (closed, reloaded) is said to have stopped:
  // no hash rate, no "Arrêter"; closing the notice forgets the run.
  await startMining();
  await visitor.clock.runFor(3000);
  assert.match(await visitor.textContent('#mine-popup-global'), /Minage actif/);
  await visitor.clock.runFor(12000);
  assert.deepEqual(await visitor.evaluate(() => {
    const pop = document.getElementById('mine-popup-global');
    const seen = (sel) => !pop.querySelector(sel).classList.contains('hidden');
    return [pop.querySelector('.mine-popup-state').textContent, seen('.mine-popup-rate'), seen('.mine-popup-stop')];
  }), ['Minage arrêté — la page de minage est fermée', false, false]);
  await visitor.click('#mine-popup-global .mine-popup-close');
  await visitor.clock.runFor(3000);
  assert.equal(await reminderShown(), false, 'a stopped run is said once');
  assert.equal(await visitor.evaluate(() => localStorage.getItem('mining_active')), 'false');

  // Deleting: the author's own post goes from the page and from the feed.
  await evil.click(`#post-${evilPostId} .post-delete-btn`);
  await evil.waitForSelector(`#post-${evilPostId}`, { state: 'detached' });
  assert.equal((await (await evil.request.get(`${base}/api/posts`)).json()).length, 2);

  // Screenshots with a live feed, desktop and phone width.
  await bob.goto(base + '/');
  await bob.waitForSelector('.post-card');
  await keepShot(bob, 'home-community.png', { fullPage: true });
  await bob.setViewportSize({ width: 390, height: 844 });
  await bob.reload();
  await bob.waitForSelector('.post-card');
  await keepShot(bob, 'home-community-390.png', { fullPage: true });
  // The community panels fit the phone's width (the header and the blocks table are the layout's).
  const wide = await bob.evaluate(() => [...document.querySelectorAll(
    '#activity-feed *, #leaderboard *, #posts-feed *')].filter((e) => e.getBoundingClientRect().right > window.innerWidth + 1)
    .map((e) => e.className));
  assert.deepEqual(wide, [], 'community panels within 390 px');

  for (const p of [evil, bob, visitor]) assert.equal(await p.evaluate(() => window.__xss), 0, 'no payload ran');
  assert.deepEqual(errors, []);
  console.log(`ok${shotDir ? ` — screenshots in ${shotDir}` : ''}`);
} finally {
  if (browser) await browser.close();
  await stopExplorer(explorer);
  fs.rmSync(work, { recursive: true, force: true });
}
