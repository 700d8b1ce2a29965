// What hostile users leave behind, seen in a real Chromium: pseudos of earlier accounts and
// unregistered miner addresses holding invisible or bidirectional characters are shown written
// out wherever the pages put them, and blocks stamped at absurd times do not break a page.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';

import {
  blockHash, CHROMIUM_ARGS, genesis, insertAccount, launchExplorer, scratchDir, stopExplorer, waitUntil,
} from './lib.mjs';

// Characters that make text read otherwise than it is stored: none may reach the page as such.
const INVISIBLE = /[\u0000-\u0008\u000b\u000c\u000e-\u001f\u007f-\u009f\u00ad\u061c\u200b-\u200f\u2028-\u202e\u2060-\u206f\ufeff]/;
const FORGED = 'BRV\u202e(+11 BRV)';          // an unregistered miner: "(+11 BRV)" would read "(VRB 11+)"
const LEGACY = 'ev\u202eil\u200b\u0085x';      // an account stored before pseudos were checked
const LEGACY_ADDR = 'BRV' + '7'.repeat(32);
const PASSWORD = 'motdepasse';
const INT64_MAX = 9223372036854775807n;
const INT64_MIN = -9223372036854775808n;

// Genesis, then blocks by the legacy account and the forged address, two of them stamped at the
// ends of the 64-bit range; written by hand, as JSON numbers of JavaScript cannot hold them.
function chainText() {
  const now = BigInt(Math.floor(Date.now() / 1000));
  const blocks = [genesis()];
  const specs = [[LEGACY_ADDR, now - 900n], [FORGED, now - 600n], ['BRV' + '3'.repeat(32), INT64_MAX],
    ['BRV' + '4'.repeat(32), INT64_MIN], [FORGED, now - 60n]];
  for (const [miner, stamp] of specs) {
    const prev = blocks[blocks.length - 1];
    const b = { Index: blocks.length, Timestamp: `@${stamp}@`, Transactions: [], PreviousHash: prev.Hash,
      Hash: '', Nonce: 0, Difficulty: 0, Reward: 11, MinerAddress: miner };
    b.Hash = blockHash(b.Index, stamp, [], b.PreviousHash, 0, miner);
    blocks.push(b);
  }
  return JSON.stringify({ blocks, difficulty: 1, total_supply: 66 }, null, 2).replace(/"@(-?\d+)@"/g, '$1');
}

const work = scratchDir('brv-hostile-');
fs.writeFileSync(path.join(work, 'brimvale_chain.json'), chainText());
const { proc: explorer, base } = await launchExplorer(work);
let browser;
try {
  insertAccount(work, { email: 'ancien@exemple.fr', password: PASSWORD, pseudo: LEGACY, address: LEGACY_ADDR });
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: CHROMIUM_ARGS });
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  const bodyText = () => page.evaluate(() => document.body.innerText);

  // ---- the home page of a visitor: activity, leaderboard, latest blocks ----
  await page.goto(base + '/');
  await page.waitForSelector('#activity-feed .af-item');
  await page.waitForSelector('#leaderboard .lb-row');
  const activity = await page.$$eval('#activity-feed .af-text', (els) => els.map((e) => e.textContent));
  assert.deepEqual(activity, [
    'Bloc #5 trouvé par BRV\\u202E(+11 BR... (+11 BRV)',
    'Bloc #4 trouvé par BRV4444444444444... (+11 BRV)',
    'Bloc #3 trouvé par BRV3333333333333... (+11 BRV)',
    'Bloc #2 trouvé par BRV\\u202E(+11 BR... (+11 BRV)',
    'Bloc #1 trouvé par @ev\\u202Eil\\u200B\\u0085x (+11 BRV)',
  ]);
  assert.equal(await page.textContent('#leaderboard .lb-pseudo'), '@ev\\u202Eil\\u200B\\u0085x');
  const home = await bodyText();
  assert.ok(!INVISIBLE.test(home), 'an invisible character on the home page');
  assert.ok(home.includes('BRV\\u202E(+11 BR...'), 'the latest blocks show the address written out');
  // Stamps at the ends of the range: the progress bar and the ages still read as text.
  assert.match(await page.textContent('#bp-time'), /^(Reste ~\d+(s|min) \(\d+%\)|Imminent\.\.\.)$/);

  // ---- the profile pop-up, the block and address pages ----
  await page.click('#leaderboard .lb-row');
  await waitUntil(async () => (await page.textContent('#profile-modal-content')).includes('Membre depuis'), 'profile');
  assert.equal(await page.textContent('.pmo-pseudo'), '@ev\\u202Eil\\u200B\\u0085x');
  for (const p of ['/block/1', '/block/2', '/block/3', '/block/4', '/address/' + encodeURIComponent(FORGED)]) {
    const res = await page.goto(base + p);
    assert.equal(res.status(), 200, p);
    assert.ok(!INVISIBLE.test(await bodyText()), p);
  }

  // ---- the legacy account logged in: navigation, wallet, its posts ----
  await page.goto(base + '/wallet');
  await page.fill('#l-email', 'ancien@exemple.fr');
  await page.fill('#l-pass', PASSWORD);
  await Promise.all([page.waitForURL(base + '/wallet/dashboard'), page.press('#l-pass', 'Enter')]);
  assert.equal((await page.textContent('.nav-user')).trim(), '@ev\\u202Eil\\u200B\\u0085x');
  assert.equal(await page.textContent('.wside-pseudo'), '@ev\\u202Eil\\u200B\\u0085x');
  const posted = await page.request.post(base + '/api/posts', { data: { content: 'bonjour' } });
  assert.equal(posted.status(), 200);
  await page.goto(base + '/');
  await page.waitForSelector('.post-card .post-pseudo');
  assert.equal(await page.textContent('.post-card .post-pseudo'), '@ev\\u202Eil\\u200B\\u0085x');
  assert.ok(!INVISIBLE.test(await bodyText()), 'the home page of the legacy account');

  // ---- Back after logout shows no wallet ----
  await page.goto(base + '/wallet/dashboard');
  assert.ok((await bodyText()).includes(LEGACY_ADDR));
  await page.goto(base + '/wallet/history');
  await page.click('.wnav-item.logout');
  await page.waitForURL(base + '/wallet');
  for (const expected of ['/wallet/history', '/wallet/dashboard']) {
    await page.goBack();
    // The wallet page is asked for again, and sends the visitor, logged out, to the login page.
    await page.waitForURL((url) => url.pathname === '/wallet');
    const text = await bodyText();
    assert.ok(!text.includes(LEGACY_ADDR) && !text.includes('ancien@exemple.fr') && !text.includes('BRV gagnés'),
      'Back after logout shows the wallet of ' + expected);
    assert.equal(await page.title(), 'Wallet — Connexion — Brimvale');
  }

  assert.deepEqual(errors, []);
  console.log('hostile pages: ok');
} finally {
  if (browser) await browser.close();
  await stopExplorer(explorer);
  fs.rmSync(work, { recursive: true, force: true });
}
