// What a newcomer meets in the first hour: a first visit fetches only the fonts it shows, the
// login leads back to the page that asked for it (never to another site), the latest blocks fit
// a phone, the publish button leaves the end of every page readable, and the background rain
// falls (drawn off the page's thread) unless the visitor asks for still pages.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';

import {
  CHROMIUM_ARGS, blockHash, genesis, insertAccount, launchExplorer, scratchDir, stopExplorer, waitUntil,
} from './lib.mjs';

const ADDRESS = 'BRV' + '3c'.repeat(16);
const OTHER = 'BRV' + 'd4'.repeat(16);
const EMAIL = 'nouveau@exemple.fr';
const PASSWORD = 'motdepasse';

// Genesis and 12 blocks, a few of them the account's, at difficulty 0.
function chain() {
  const blocks = [genesis()];
  for (let i = 1; i <= 12; i++) {
    const prev = blocks[blocks.length - 1];
    const miner = i % 3 ? OTHER : ADDRESS;
    const b = {
      Index: i, Timestamp: prev.Timestamp + 180, Transactions: [], PreviousHash: prev.Hash, Hash: '',
      Nonce: 0, Difficulty: 0, Reward: 11, MinerAddress: miner,
    };
    b.Hash = blockHash(b.Index, b.Timestamp, [], b.PreviousHash, 0, miner);
    blocks.push(b);
  }
  return { blocks, difficulty: 0, total_supply: 11 * 13 };
}

const work = scratchDir('brv-newcomer-');
fs.writeFileSync(path.join(work, 'brimvale_chain.json'), JSON.stringify(chain(), null, 2));
// Each login comes from its own client (the explorer believes the forwarded address from
// loopback), so the login limiter never has a say here.
const { proc: explorer, base } = await launchExplorer(work, { TRUSTED_PROXIES: '127.0.0.1' });
let client = 0;
let context;
try {
  await waitUntil(() => fs.existsSync(path.join(work, 'brimvale.db')), 'the store');
  insertAccount(work, { email: EMAIL, password: PASSWORD, pseudo: 'nouveau', address: ADDRESS });
  context = await chromium.launchPersistentContext(path.join(work, 'profile'), {
    executablePath: '/usr/bin/chromium', args: CHROMIUM_ARGS, viewport: { width: 1366, height: 800 },
  });
  const page = context.pages()[0] || await context.newPage();
  const errors = [];
  page.on('pageerror', (err) => errors.push(err.message));
  const here = () => { const u = new URL(page.url()); return u.pathname + u.search; };

  // Logs in on the login page shown now, and waits to leave it.
  async function logIn() {
    client += 1;
    await page.setExtraHTTPHeaders({ 'X-Forwarded-For': `10.0.7.${client}` });
    await page.fill('#l-email', EMAIL);
    await page.fill('#l-pass', PASSWORD);
    await Promise.all([page.waitForURL((u) => u.pathname !== '/wallet'), page.click('.auth-box .btn-main')]);
  }
  async function logOut() {
    await page.goto(`${base}/wallet/logout`);
    assert.equal(here(), '/wallet');
  }

  // ---- fonts ----
  // No style sheet holds up the first paint; the two preloaded faces are the ones drawn, and
  // the latin-ext files stay unfetched on a page without their characters.
  const fetched = [];
  page.on('request', (req) => fetched.push(new URL(req.url()).pathname));
  await page.goto(`${base}/block/2`, { waitUntil: 'load' });
  await page.evaluate(() => document.fonts.ready);
  // (The rain's worker asks for its monospace face on its own, from the same cache.)
  const fonts = [...new Set(fetched.filter((p) => p.includes('/fonts/')).map((p) => path.basename(p)))].sort();
  assert.deepEqual(fonts, ['inter-latin-400-normal.woff2', 'inter-latin-700-normal.woff2',
    'jetbrains-mono-latin-400-normal.woff2']);
  assert.deepEqual(fetched.filter((p) => p.endsWith('.css')), []);
  const preloaded = await page.$$eval('link[rel=preload][as=font]', (ls) => ls.map((l) => new URL(l.href).pathname));
  assert.deepEqual(preloaded.map((p) => path.basename(p)).sort(),
    ['inter-latin-400-normal.woff2', 'inter-latin-700-normal.woff2']);
  assert.ok(await page.evaluate(() => document.fonts.check('700 16px Inter') && document.fonts.check('400 16px Inter')));

  // ---- back to where the visitor was ----
  // The mining page's invitation, a wallet page reached while logged out, and a post's
  // reaction on the home page each lead back after the login.
  await page.goto(`${base}/mine`);
  await Promise.all([page.waitForURL(`${base}/wallet?next=/mine`), page.click('.mine-login .btn-primary')]);
  await logIn();
  assert.equal(here(), '/mine');
  await logOut();

  await page.goto(`${base}/wallet/send?to=${OTHER}&montant=5`);
  assert.equal(here(), `/wallet?next=/wallet/send%3Fto%3D${OTHER}%26montant%3D5`);
  await logIn();
  assert.equal(here(), `/wallet/send?to=${OTHER}&montant=5`);
  await logOut();

  await page.goto(`${base}/block/4?x=%26y`);
  await Promise.all([page.waitForURL((u) => u.pathname === '/wallet'), page.evaluate(() => openPublishModal())]);
  await logIn();
  assert.equal(here(), '/block/4?x=%26y');

  // Logged in already, the login page itself sends the visitor on.
  await page.goto(`${base}/wallet?next=${encodeURIComponent('/address/' + ADDRESS)}`);
  assert.equal(here(), `/address/${ADDRESS}`);
  await logOut();

  // Another site, however it is written, is never where a login leads.
  for (const next of ['//evil.exemple/', '/\\evil.exemple', 'https://evil.exemple/', '/\t/evil.exemple']) {
    await page.goto(`${base}/wallet?next=${encodeURIComponent(next)}`);
    await logIn();
    assert.equal(here(), '/wallet/dashboard', next);
    await logOut();
  }

  // ---- phones ----
  for (const width of [360, 390]) {
    await page.setViewportSize({ width, height: 780 });
    await page.goto(`${base}/`);
    const table = await page.evaluate(() => {
      const t = document.querySelector('.blocks-table');
      const box = t.closest('.tbox').getBoundingClientRect();
      const shown = [...t.querySelectorAll('thead th')].filter((th) => th.getBoundingClientRect().width > 0);
      return {
        page: [document.documentElement.scrollWidth, document.documentElement.clientWidth],
        table: [t.scrollWidth, t.clientWidth],
        columns: shown.map((th) => th.textContent),
        inside: shown.every((th) => th.getBoundingClientRect().right <= box.right),
        miners: [...t.querySelectorAll('tbody tr')].map((tr) => tr.lastElementChild.textContent),
      };
    });
    assert.equal(table.page[0], table.page[1], `no sideways scroll at ${width} px`);
    assert.ok(table.table[0] <= table.table[1], `the table does not scroll at ${width} px`);
    assert.deepEqual(table.columns, ['Bloc', 'Heure', 'Reward', 'Mineur'], `${width} px`);
    assert.ok(table.inside, `every column inside its card at ${width} px`);
    assert.equal(table.miners[0], '@nouveau');
  }

  // ---- the publish button ----
  // Scrolled to the end, no text of the page lies under the button, on a phone and a desk.
  await page.goto(`${base}/wallet`);
  await logIn();
  for (const [width, pathname] of [[390, '/'], [390, '/block/3'], [1366, '/'], [1366, `/address/${ADDRESS}`]]) {
    await page.setViewportSize({ width, height: 780 });
    await page.goto(`${base}${pathname}`);
    // The scroll, the check that it reached the end and the look at the button in one go: the
    // page's feeds may still be growing it, and then the test scrolls and looks again.
    const covered = await waitUntil(() => page.evaluate(() => {
      const end = document.documentElement.scrollHeight;
      window.scrollTo({ top: end, behavior: 'instant' });
      if (Math.ceil(window.scrollY + innerHeight) < end) return null;
      const fab = document.getElementById('publish-fab').getBoundingClientRect();
      const out = [];
      const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
      for (let n = walker.nextNode(); n; n = walker.nextNode()) {
        if (!n.textContent.trim() || n.parentElement.closest('#publish-fab, .hidden, script, style')) continue;
        const range = document.createRange();
        range.selectNodeContents(n);
        for (const r of range.getClientRects()) {
          if (r.width && r.left < fab.right && r.right > fab.left && r.top < fab.bottom && r.bottom > fab.top) {
            out.push(n.textContent.trim().slice(0, 40));
          }
        }
      }
      return out;
    }), `the end of ${pathname} at ${width} px`, 60000);
    assert.deepEqual(covered, [], `${pathname} at ${width} px`);
  }
  // ---- the background ----
  // Beside the login box nothing but the rain is drawn: with the canvas hidden the same spot
  // shows the bare page.
  await page.setViewportSize({ width: 1366, height: 780 });
  await logOut();
  const spot = { x: 20, y: 200, width: 260, height: 400 };
  const snap = () => page.screenshot({ clip: spot });
  const bare = async () => {
    await page.evaluate(() => { document.getElementById('rain').style.visibility = 'hidden'; });
    const shot = await snap();
    await page.evaluate(() => { document.getElementById('rain').style.visibility = ''; });
    return shot;
  };
  const empty = await bare();
  await waitUntil(async () => !(await snap()).equals(empty), 'the rain to fall');
  // Handed to a worker: the page's own thread cannot draw on it any more.
  assert.ok(await page.evaluate(() => { try { document.getElementById('rain').getContext('2d'); return false; } catch (e) { return true; } }));
  await page.emulateMedia({ reducedMotion: 'reduce' });
  await waitUntil(async () => (await snap()).equals(empty), 'still pages when asked');
  await page.emulateMedia({ reducedMotion: 'no-preference' });
  await waitUntil(async () => !(await snap()).equals(empty), 'the rain again');
  assert.deepEqual(errors, []);
} finally {
  if (context) await context.close();
  await stopExplorer(explorer);
}
