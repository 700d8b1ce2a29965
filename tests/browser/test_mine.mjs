// Browser mining in a real Chromium. A visitor is sent to the login. The worker, with our SIMD
// kernel and with the fallback, mines every job it is given and hashes as the server does, at the
// limits of 64-bit integers and past the last nonce too. A logged-in user mines three blocks in a
// row that carry the web wallet's pending transfers, past a job made stale by another miner, then
// three more with the fallback forced; the log names the kernel, the estimate and the figures
// follow, and the chain survives a restart. Screenshots of the chain pages with BRV_SCREENSHOTS.
//
// Nothing here races the page: the test holds the page's submissions (page.route) while it sends
// the next transfer or mines a rival block itself, so a busy machine only makes it slower.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';

import {
  blockHash, CHROMIUM_ARGS, fixtureChain, insertAccount, launchExplorer, scratchDir, keepShot, shotDir, stopExplorer,
} from './lib.mjs';

const ADDRESS = 'BRV' + '7e'.repeat(16);
const EMAIL = 'mineur@example.test';
const PASSWORD = 'motdepasse-solide-42';
const PSEUDO = 'mineur';
const OTHER = 'BRV' + '5a'.repeat(16);
const ACCOUNT = { email: EMAIL, password: PASSWORD, pseudo: PSEUDO, address: ADDRESS };
const MARKER = 'wasm-browser-mine';
const INT64_MAX = '9223372036854775807';
const INT64_MIN = '-9223372036854775808';
const LONG_MINER = 'BRV' + 'é'.repeat(62) + 'x';  // 128 bytes in UTF-8
const MINUTES = 60000;

const transfer = (amount) => `${ADDRESS}->${OTHER}:${amount}BRV:fee1:treasury0`;

// Jobs given straight to a worker (the page's own ?threads and ?kernel passed on); each answers
// the worker's block_found data, or its ready message for 'init'.
async function driveWorker(page, query, jobs) {
  return page.evaluate(async ({ query, jobs }) => {
    const w = new Worker('/static/mine.worker.js' + query);
    const next = (type) => new Promise((resolve, reject) => {
      w.onmessage = (e) => {
        if (e.data.type === type) resolve(e.data);
        if (e.data.type === 'error') reject(new Error(e.data.message));
      };
    });
    const answers = [];
    try {
      const ready = next('ready');
      w.postMessage({ type: 'init' });
      answers.push(await ready);
      for (const job of jobs) {
        if (job.replace) {
          // A job that cannot be finished, replaced by the next one while it is searched.
          w.postMessage({ type: 'start', data: job.replace });
          await next('progress');
          continue;
        }
        const found = next('block_found');
        w.postMessage({ type: 'start', data: job });
        answers.push((await found).data);
      }
    } finally {
      w.terminate();
    }
    return answers;
  }, { query, jobs });
}

function workerJobs() {
  const job = (index, difficulty, extra = {}) => ({
    index, previousHash: 'ab'.repeat(32), minerAddress: 'BRVtest', difficulty, ...extra });
  return [
    job(1, 0), job(2, 0), { replace: job(3, 64) }, job(4, 0),
    // The limits of the 64-bit integers, a 128-byte address and carried transfers.
    job(INT64_MAX, 0, { timestamp: INT64_MIN, nonceStart: '9223372036854775800', minerAddress: LONG_MINER,
      transactions: [MARKER, transfer(3)] }),
    job(INT64_MIN, 0, { timestamp: INT64_MAX, nonceStart: INT64_MIN }),
    // Two nonces left in the 64-bit range: the search goes on under a new timestamp.
    job(6, 1, { timestamp: '1742000000', nonceStart: '9223372036854775806' }),
  ];
}

function checkWorkerAnswers(label, answers) {
  const [ready, ...found] = answers;
  const jobs = workerJobs().filter((j) => !j.replace);
  assert.equal(found.length, jobs.length, label);
  found.forEach((f, i) => {
    const j = jobs[i];
    const want = blockHash(j.index, f.timestamp, j.transactions || [MARKER], j.previousHash, f.nonce, j.minerAddress);
    assert.equal(f.hash, want, `${label}: job ${i}`);
    assert.ok(f.hash.startsWith('0'.repeat(j.difficulty)), `${label}: job ${i}`);
  });
  // Past 2^53 the worker answers in decimal text, exactly.
  const [big, small, past] = found.slice(3);
  assert.equal(big.timestamp, INT64_MIN);
  assert.ok(BigInt(big.nonce) - 9223372036854775800n < 8n, `${label}: ${big.nonce}`);
  assert.equal(small.timestamp, INT64_MAX);
  assert.ok(BigInt(small.nonce) - BigInt(INT64_MIN) < 8n, `${label}: ${small.nonce}`);
  // Neither of the two last nonces meets the difficulty at that timestamp: a new one, from 0.
  assert.ok(past.timestamp > 1742000000 && Number.isSafeInteger(past.nonce) && past.nonce >= 0,
    `${label}: ${JSON.stringify(past)}`);
  return ready;
}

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
  page.setDefaultTimeout(10 * MINUTES);
  const errors = [];
  page.on('pageerror', (err) => errors.push(err.message));

  // A visitor sees the login prompt; the start button leads to the login page.
  await page.goto(`${base}/mine`, { waitUntil: 'load' });
  assert.equal(await page.title(), 'Minage — Brimvale');
  await page.waitForFunction(() => document.getElementById('mine-reward-badge').textContent.includes('Difficulté'));
  assert.equal(await page.textContent('#mine-reward-badge'), 'Récompense : 11 BRV — Difficulté : 1');
  assert.match(await page.textContent('#tab-browser'), /Connectez-vous pour miner/);
  // (and back to mining once logged in)
  await Promise.all([page.waitForURL(`${base}/wallet?next=%2Fmine`), page.click('#btn-mine')]);

  // Log in through the account API.
  const login = await page.request.post(`${base}/api/auth/login`, { data: { email: EMAIL, password: PASSWORD } });
  assert.equal(login.status(), 200, await login.text());

  await page.goto(`${base}/mine`, { waitUntil: 'load' });
  assert.equal(await page.textContent('#m-address'), ADDRESS);
  assert.deepEqual(await page.evaluate(() => brvPageData('mine-data')), { isMiner: true, address: ADDRESS });

  // The tabs switch panels.
  await page.click('#tabbtn-cli');
  assert.ok(await page.isVisible('#tab-cli') && !(await page.isVisible('#tab-browser')));
  const linux = await page.getAttribute('a[href="/releases/brimvale-linux-amd64"]', 'download');
  assert.equal(linux, '');
  await keepShot(page, 'mine-cli.png');
  await page.click('#tabbtn-browser');

  // The worker by itself, each kernel with one and with two hashing sub-workers.
  for (const [query, kernel, lanes] of [['?threads=1', 'simd', 4], ['?threads=2', 'simd', 4],
    ['?threads=1&kernel=fallback', 'fallback', 1], ['?threads=2&kernel=fallback', 'fallback', 1]]) {
    const ready = checkWorkerAnswers(query, await driveWorker(page, query, workerJobs()));
    assert.deepEqual([ready.kernel, ready.lanes, ready.threads], [kernel, lanes, Number(query.match(/threads=(\d)/)[1])]);
    if (kernel === 'simd') assert.ok(ready.memory > 128 * 2 ** 20 && ready.memory < 160 * 2 ** 20, `${ready.memory}`);
  }

  // The page mines with the submissions held: each accepted block lets the test queue the next
  // transfer before the page hears of it; the second is beaten by a rival block the test mines
  // on the page's own lines.
  const send = async (amount) => {
    const res = await page.request.post(`${base}/api/wallet/send`, { data: { to: OTHER, amount } });
    assert.equal(res.status(), 200, await res.text());
  };
  const held = [];
  let rounds = 0;
  let roundsDone;
  const allRounds = new Promise((resolve) => { roundsDone = resolve; });
  await page.route('**/api/mine/submit', async (route) => {
    const req = route.request();
    if (req.method() !== 'POST') return route.continue();
    rounds += 1;
    // Past the four rounds the page's next find waits here until the page is left: what it
    // shows stays still while the test reads it.
    if (rounds > 4) return;
    const body = req.postDataJSON();
    held.push(body);
    if (rounds === 2) {
      let nonce = 0;
      let hash;
      const timestamp = body.timestamp;
      do {
        hash = blockHash(body.index, timestamp, body.transactions, body.previousHash, ++nonce, OTHER);
      } while (!hash.startsWith('0'));
      const rival = await page.request.post(`${base}/api/mine/submit`, { data: {
        ...body, nonce, hash, minerAddress: OTHER } });
      assert.equal(rival.status(), 200, await rival.text());
      await send(3);
      await route.continue();
      return;
    }
    const res = await route.fetch();
    assert.equal(res.status(), 200, await res.text());
    if (rounds < 4) await send(rounds === 1 ? 2 : 4);
    await route.fulfill({ response: res });
    if (rounds === 4) roundsDone();
  });
  await send(1);
  await page.click('#btn-mine');
  await allRounds;
  await page.waitForFunction(() => document.querySelectorAll('#m-log .log-success').length === 3);
  const found = await page.evaluate(() => ({
    log: [...document.querySelectorAll('#m-log div')].map((d) => [d.textContent, d.className]),
    hashes: Number(document.getElementById('m-hashes').textContent),
    rate: document.getElementById('m-hashrate').textContent,
    eta: document.getElementById('m-eta').textContent,
    blocks: document.getElementById('m-blocks').textContent,
    earned: document.getElementById('m-earned').textContent,
    button: [document.getElementById('btn-mine').textContent, document.getElementById('btn-mine').className],
    active: localStorage.getItem('mining_active'),
  }));
  const texts = found.log.map(([t]) => t);
  assert.deepEqual(texts.slice(0, 2), ['En attente du démarrage...', 'Chargement du mineur WASM...']);
  assert.match(texts[2], /^Noyau scrypt : WebAssembly SIMD \(4 hashs à la fois\) — \d+ threads?$/);
  assert.equal(texts[3], 'Démarrage — Bloc #3, difficulté 1');
  assert.deepEqual(found.log.filter(([, c]) => c === 'log-success').map(([t]) => t),
    ['✓ Bloc #3 trouvé ! +11 BRV', '✓ Bloc #5 trouvé ! +11 BRV', '✓ Bloc #6 trouvé ! +11 BRV']);
  assert.deepEqual(found.log.filter(([, c]) => c === 'log-info'), [[
    'Travail périmé : Index de bloc invalide — un autre bloc a été trouvé avant vous. Nouveau travail demandé.',
    'log-info']]);
  assert.deepEqual(found.log.filter(([, c]) => c === 'log-error'), []);
  assert.deepEqual(held.map((b) => b.transactions), [1, 2, 3, 4].map((a) => [MARKER, transfer(a)]));
  assert.ok(found.hashes >= 3, `hashes counted: ${found.hashes}`);
  assert.match(found.rate, /^\d+(\.\d)? H\/s$/);
  // The estimate: 16 hashes a block at difficulty 1, at the rate shown.
  const eta = found.eta.match(/^≈ (\d+) (s|min|h|j) par bloc à ce rythme$/);
  assert.ok(eta, found.eta);
  const secs = Number(eta[1]) * { s: 1, min: 60, h: 3600, j: 86400 }[eta[2]];
  const expected = 16 / parseFloat(found.rate);
  assert.ok(secs >= Math.min(1, expected) && secs <= Math.max(1, expected) * 1.5 + 60, `${found.eta} at ${found.rate}`);
  assert.equal(found.blocks, '3');
  assert.equal(found.earned, '33');
  assert.deepEqual(found.button, ['Arrêter', 'btn btn-primary mine-btn mining']);
  assert.equal(found.active, 'true');
  await keepShot(page, 'mine.png');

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
  assert.ok(stopped.stats.blocks >= 3 && stopped.stats.earned === 11 * stopped.stats.blocks);
  assert.match(stopped.stats.hashrate, / H\/s$/);

  // The transfers rode the blocks: the rival's block carried the second; none is pending.
  const block = async (i) => (await page.request.get(`${base}/api/block/${i}`)).json();
  for (const [i, amount, miner] of [[3, 1, ADDRESS], [4, 2, OTHER], [5, 3, ADDRESS], [6, 4, ADDRESS]]) {
    const b = await block(i);
    assert.deepEqual([b.Transactions, b.MinerAddress], [[MARKER, transfer(amount)], miner], `block ${i}`);
  }
  const offer = await (await page.request.get(`${base}/api/mine/submit`)).json();
  assert.deepEqual(offer.transactions, [MARKER]);

  // The fallback forced: three blocks in a row, and the log says which kernel runs.
  const start = (await (await page.request.get(`${base}/api/stats`)).json()).blocks;
  await page.goto(`${base}/mine?kernel=fallback`, { waitUntil: 'load' });
  await page.unrouteAll({ behavior: 'ignoreErrors' });
  await page.click('#btn-mine');
  await page.waitForFunction(() => document.querySelectorAll('#m-log .log-success').length >= 3);
  const fallbackLog = await page.evaluate(() => [...document.querySelectorAll('#m-log div')].map((d) => d.textContent));
  assert.match(fallbackLog[2], /^Noyau scrypt : hash-wasm \(sans SIMD\) — \d+ threads?$/);
  await page.click('#btn-mine');
  for (let i = start; i < start + 3; i++) {
    const b = await block(i);
    assert.deepEqual([b.Transactions, b.MinerAddress], [[MARKER], ADDRESS], `block ${i}`);
  }

  // The chain pages, for the eye.
  for (const [name, url] of [['home', '/'], ['block', '/block/3'], ['address', `/address/${ADDRESS}`]]) {
    await page.goto(`${base}${url}`, { waitUntil: 'load' });
    await keepShot(page, `${name}.png`, { fullPage: true });
  }
  assert.match(await page.textContent('main'), /@mineur/);
  assert.deepEqual(errors, [], 'no script error');

  // The mined blocks validate when the explorer loads the chain file again.
  const height = (await (await page.request.get(`${base}/api/stats`)).json()).blocks;
  await stopExplorer(explorer);
  ({ proc: explorer, port } = await launchExplorer(work));
  const stats = await (await fetch(`http://127.0.0.1:${port}/api/stats`)).json();
  assert.equal(stats.valid, true);
  assert.equal(stats.blocks, height);
  assert.ok(stats.blocks >= 10);
  console.log(`ok — ${found.hashes} hashes, ${found.rate}, ${found.eta}${shotDir ? `; screenshots in ${shotDir}` : ''}`);
} finally {
  if (context) await context.close();
  await stopExplorer(explorer);
  fs.rmSync(work, { recursive: true, force: true });
}
