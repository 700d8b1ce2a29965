// Browser mining in a real Chromium: a visitor is sent to the login, the worker mines every job it
// is given, a logged-in user mines block after block on a difficulty-1 chain, past a refused one, the figures and the stored state
// follow, and the block survives a restart of the explorer. Also takes screenshots of the chain
// pages.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';

import {
  blockHash, CHROMIUM_ARGS, fixtureChain, insertAccount, launchExplorer, scratchDir, shotDir, stopExplorer,
} from './lib.mjs';

const ADDRESS = 'BRV' + '7e'.repeat(16);
const EMAIL = 'mineur@example.test';
const PASSWORD = 'motdepasse-solide-42';
const PSEUDO = 'mineur';
const OTHER = 'BRV' + '5a'.repeat(16);
const ACCOUNT = { email: EMAIL, password: PASSWORD, pseudo: PSEUDO, address: ADDRESS };

const work = scratchDir('brv-mine-');
fs.writeFileSync(path.join(work, 'brimvale_chain.json'), JSON.stringify(fixtureChain(ADDRESS, 1), null, 2));
let { proc: explorer, port } = await launchExplorer(work);
let context;
try {
  insertAccount(work, ACCOUNT);
  const base = `http://127.0.0.1:${port}`;
  context = await chromium.launchPersistentContext(path.join(work, 'profile'), {
    executablePath: '/usr/bin/chromium', args: CHROMIUM_ARGS, viewport: { width: 1280, height: 900 },
  });
  const page = context.pages()[0] || await context.newPage();
  const errors = [];
  page.on('pageerror', (err) => errors.push(err.message));
  fs.mkdirSync(shotDir, { recursive: true });

  // A visitor sees the login prompt; the start button leads to the login page.
  await page.goto(`${base}/mine`, { waitUntil: 'load' });
  assert.equal(await page.title(), 'Minage — Brimvale');
  await page.waitForFunction(() => document.getElementById('mine-reward-badge').textContent.includes('Difficulté'));
  assert.equal(await page.textContent('#mine-reward-badge'), 'Récompense : 11 BRV — Difficulté : 1');
  assert.match(await page.textContent('#tab-browser'), /Connectez-vous pour miner/);
  await Promise.all([page.waitForURL(`${base}/wallet`), page.click('#btn-mine')]);

  // Log in through the account API.
  const login = await page.request.post(`${base}/api/auth/login`, { data: { email: EMAIL, password: PASSWORD } });
  assert.equal(login.status(), 200, await login.text());

  await page.goto(`${base}/mine`, { waitUntil: 'load' });
  assert.equal(await page.textContent('#m-address'), ADDRESS);
  assert.deepEqual(await page.evaluate(() => [IS_MINER, MINER_ADDR]), [true, ADDRESS]);

  // The tabs switch panels.
  await page.click('#tabbtn-cli');
  assert.ok(await page.isVisible('#tab-cli') && !(await page.isVisible('#tab-browser')));
  const linux = await page.getAttribute('a[href="/releases/brimvale-linux-amd64"]', 'download');
  assert.equal(linux, '');
  await page.screenshot({ path: path.join(shotDir, 'mine-cli.png') });
  await page.click('#tabbtn-browser');

  // The worker alone, with one and with two hashing sub-workers: every "start" is mined, including
  // one that replaces a job still being searched (difficulty 64 is never met).
  for (const threads of [1, 2]) {
    const finds = await page.evaluate(async (threads) => {
      const w = new Worker('/static/mine.worker.js?threads=' + threads);
      const next = (type) => new Promise((resolve, reject) => {
        const t = setTimeout(() => reject(new Error('no ' + type)), 60000);
        w.onmessage = (e) => {
          if (e.data.type === type) { clearTimeout(t); resolve(e.data); }
          if (e.data.type === 'error') { clearTimeout(t); reject(new Error(e.data.message)); }
        };
      });
      const job = (index, difficulty) => ({ type: 'start', data: {
        index, previousHash: 'ab'.repeat(32), minerAddress: 'BRVtest', difficulty } });
      const ready = next('ready');
      w.postMessage({ type: 'init' });
      await ready;
      const found = [];
      for (const index of [1, 2, 3]) {
        const f = next('block_found');
        w.postMessage(job(index, 0));
        found.push((await f).data.nonce);
      }
      w.postMessage(job(4, 64));
      await new Promise((r) => setTimeout(r, 300));
      const f = next('block_found');
      w.postMessage(job(5, 0));
      found.push((await f).data.nonce);
      w.terminate();
      return found;
    }, threads);
    assert.equal(finds.length, 4, `threads=${threads}`);
  }

  // The page mines block after block, and goes on after a block refused because another miner
  // got there first (the test itself submits a block at the page's height).
  await page.click('#btn-mine');
  await page.waitForFunction(() => /✓ Bloc #\d+ trouvé/.test(document.getElementById('m-log').textContent),
    null, { timeout: 180000 });
  for (let beaten = false; !beaten;) {
    const offer = await (await page.request.get(`${base}/api/mine/submit`)).json();
    const index = offer.last_index + 1;
    const timestamp = Math.floor(Date.now() / 1000);
    let nonce = 0;
    let hash;
    do {
      hash = blockHash(index, timestamp, ['wasm-browser-mine'], offer.last_hash, ++nonce, OTHER);
    } while (!hash.startsWith('0'));
    const res = await page.request.post(`${base}/api/mine/submit`, { data: {
      index, timestamp, previousHash: offer.last_hash, hash, nonce, minerAddress: OTHER, difficulty: 1 } });
    beaten = res.status() === 200;
  }
  await page.waitForFunction(() => document.getElementById('m-log').textContent.includes('Travail périmé'),
    null, { timeout: 180000 });
  const before = await page.evaluate(() => document.querySelectorAll('#m-log .log-success').length);
  await page.waitForFunction((n) => document.querySelectorAll('#m-log .log-success').length >= Math.max(3, n + 1),
    before, { timeout: 240000 });
  const found = await page.evaluate(() => ({
    log: [...document.querySelectorAll('#m-log div')].map((d) => [d.textContent, d.className]),
    hashes: Number(document.getElementById('m-hashes').textContent),
    rate: document.getElementById('m-hashrate').textContent,
    blocks: document.getElementById('m-blocks').textContent,
    earned: document.getElementById('m-earned').textContent,
    button: [document.getElementById('btn-mine').textContent, document.getElementById('btn-mine').className],
    active: localStorage.getItem('mining_active'),
  }));
  const texts = found.log.map(([t]) => t);
  assert.deepEqual(texts.slice(0, 3), ['En attente du démarrage...', 'Chargement du mineur WASM...',
    'Démarrage — Bloc #3, difficulté 1']);
  assert.deepEqual(found.log.find(([t]) => t.startsWith('✓')), ['✓ Bloc #3 trouvé ! +11 BRV', 'log-success']);
  const accepted = found.log.filter(([, c]) => c === 'log-success').length;
  assert.ok(accepted >= 3, `blocks accepted: ${accepted}`);
  assert.ok(found.log.some(([t, c]) => t.startsWith('Travail périmé') && c === 'log-info'));
  assert.ok(!found.log.some(([, c]) => c === 'log-error'));
  assert.ok(found.hashes >= accepted, `hashes counted: ${found.hashes}`);
  assert.match(found.rate, /^\d+(\.\d)? H\/s$/);
  assert.equal(found.blocks, String(accepted));
  assert.equal(found.earned, String(11 * accepted));
  assert.deepEqual(found.button, ['Arrêter', 'btn btn-primary mine-btn mining']);
  assert.equal(found.active, 'true');
  await page.screenshot({ path: path.join(shotDir, 'mine.png') });

  // Stop: the button comes back and the stored state says so.
  await page.click('#btn-mine');
  const stopped = await page.evaluate(() => ({
    last: [...document.querySelectorAll('#m-log div')].pop().textContent,
    button: document.getElementById('btn-mine').textContent,
    active: localStorage.getItem('mining_active'),
    stats: JSON.parse(localStorage.getItem('mining_stats')),
  }));
  assert.equal(stopped.last, 'Minage arrêté.');
  assert.equal(stopped.button, 'Démarrer le minage');
  assert.equal(stopped.active, 'false');
  assert.equal(stopped.stats.address, ADDRESS);
  assert.ok(stopped.stats.blocks >= 1 && stopped.stats.earned === 11 * stopped.stats.blocks);
  assert.match(stopped.stats.hashrate, / H\/s$/);

  const mined = await (await page.request.get(`${base}/api/block/3`)).json();
  assert.deepEqual(mined.Transactions, ['wasm-browser-mine']);
  assert.equal(mined.MinerAddress, ADDRESS);
  assert.ok(mined.Hash.startsWith('0'));

  // The chain pages, for the eye.
  for (const [name, url] of [['home', '/'], ['block', '/block/3'], ['address', `/address/${ADDRESS}`]]) {
    await page.goto(`${base}${url}`, { waitUntil: 'load' });
    await page.screenshot({ path: path.join(shotDir, `${name}.png`), fullPage: true });
  }
  assert.match(await page.textContent('main'), /@mineur/);
  assert.deepEqual(errors, [], 'no script error');

  // The mined block validates when the explorer loads the chain file again.
  const height = (await (await page.request.get(`${base}/api/stats`)).json()).blocks;
  await stopExplorer(explorer);
  ({ proc: explorer, port } = await launchExplorer(work));
  const stats = await (await fetch(`http://127.0.0.1:${port}/api/stats`)).json();
  assert.equal(stats.valid, true);
  assert.equal(stats.blocks, height);
  assert.ok(stats.blocks >= 7);
  console.log(`ok — ${found.hashes} hashes, ${found.rate}; screenshots in ${shotDir}`);
} finally {
  if (context) await context.close();
  await stopExplorer(explorer);
  fs.rmSync(work, { recursive: true, force: true });
}
