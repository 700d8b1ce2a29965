// The home page follows the chain: on a phone, three blocks found elsewhere in a row each show
// up in the figures and the latest-blocks table without a reload (two from another browser, one
// from `mine` on the command line announcing it to the site's peer port); times carry their age
// and the server's time zone.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';

import {
  bin, blockHash, CHROMIUM_ARGS, fixtureChain, launchPeerExplorer, scratchDir, keepShot, stopExplorer,
  waitUntil,
} from './lib.mjs';

const MINER = 'BRV' + 'b'.repeat(32);
const CLI_MINER = 'BRV' + 'c9'.repeat(16);
const work = scratchDir('brv-home-');
fs.writeFileSync(path.join(work, 'brimvale_chain.json'), JSON.stringify(fixtureChain(MINER, 1), null, 2));
const { proc: explorer, base, peerPort } = await launchPeerExplorer(work);
let context;
try {
  context = await chromium.launchPersistentContext(path.join(work, 'profile'), {
    executablePath: '/usr/bin/chromium', args: CHROMIUM_ARGS, viewport: { width: 390, height: 844 },
    isMobile: true, hasTouch: true,
  });
  const page = context.pages()[0] || await context.newPage();
  const errors = [];
  page.on('pageerror', (err) => errors.push(err.message));
  // The page's clock runs on, and the test moves it to the next 5 s poll instead of waiting.
  await page.clock.install();
  await page.goto(base + '/', { waitUntil: 'load' });
  await page.evaluate(() => { window.__sameDocument = true; });

  const state = () => page.evaluate(() => ({
    blocks: document.getElementById('live-blocks').textContent,
    first: document.querySelector('.blocks-table tbody tr .badge').textContent,
    rows: document.querySelectorAll('.blocks-table tbody tr').length,
    ages: [...document.querySelectorAll('time[datetime]')].map((t) => [t.title, t.nextElementSibling?.className,
      t.nextElementSibling?.textContent]),
    zone: document.querySelector('.tz-note').textContent,
    same: window.__sameDocument === true,
    overflow: document.documentElement.scrollWidth > window.innerWidth,
  }));
  let seen = await state();
  assert.equal(seen.blocks, '3');
  assert.equal(seen.first, '#2');
  assert.equal(seen.zone, 'Heures du serveur : UTC (UTC+00:00)');
  // The stat card and the three rows: the fixture's blocks are years old.
  assert.equal(seen.ages.length, 4);
  for (const [title, cls, age] of seen.ages) {
    assert.equal(title, 'Fuseau horaire : UTC (UTC+00:00)');
    assert.equal(cls, 'rel-age');
    assert.match(age, /^il y a \d+ j$/);
  }

  // The page polls every 5 s: once the site holds block `n`, the test brings the next poll
  // forward instead of waiting for it, once (the page's clock runs on and its later polls come as
  // they would; moving it again and again would age the new block on the page).
  const tipIs = (n) => document.querySelector('.blocks-table tbody tr .badge').textContent === '#' + n;
  const nextPollShows = async (n) => {
    // The site hashes peers' blocks at a low priority: on a busy machine this takes a while.
    await waitUntil(async () => (await (await fetch(base + '/api/stats')).json()).blocks > n,
      `block #${n} on the site`, 5 * 60000);
    await page.clock.fastForward(5000);
    await waitUntil(() => page.evaluate(tipIs, n), `block #${n} on the page`, 60000);
  };

  // Two blocks in a row, submitted as another miner would.
  for (const expected of [3, 4]) {
    const offer = await (await fetch(base + '/api/mine/submit')).json();
    const index = offer.last_index + 1;
    assert.equal(index, expected);
    const timestamp = Math.floor(Date.now() / 1000);
    let nonce = 0;
    let hash;
    do {
      hash = blockHash(index, timestamp, ['wasm-browser-mine'], offer.last_hash, ++nonce, MINER);
    } while (!hash.startsWith('0'));
    const res = await fetch(base + '/api/mine/submit', { method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ index, timestamp, previousHash: offer.last_hash, hash, nonce, minerAddress: MINER, difficulty: 1 }) });
    assert.equal(res.status, 200, await res.text());
    await nextPollShows(expected);
    seen = await state();
    assert.equal(seen.blocks, String(expected + 1));
    assert.equal(seen.rows, expected + 1);
    assert.ok(seen.same, 'the page was not reloaded');
    assert.deepEqual(seen.ages[0].slice(1), ['rel-age', "à l'instant"]);  // the new tip, in the stat card
    assert.deepEqual(seen.ages[1].slice(1), ['rel-age', "à l'instant"]);  // and first in the table
    assert.equal(seen.overflow, false, 'the page fits the phone');
  }

  // `mine` in a directory of its own (the site's is the explorer's), on the site's chain, told
  // to announce to the site: its block shows as the others did.
  const minerDir = fs.mkdtempSync(path.join(work, 'miner-'));
  const blocks = await (await fetch(base + '/api/blocks')).json();
  fs.writeFileSync(path.join(minerDir, 'brimvale_chain.json'),
    JSON.stringify({ blocks, difficulty: 1, total_supply: 11 * blocks.length }, null, 2));
  const peer = `127.0.0.1:${peerPort}`;
  const said = execFileSync(bin, ['mine', CLI_MINER], {
    cwd: minerDir, encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'],
    env: { ...process.env, TZ: 'UTC', NODE_PEERS: peer },
  });
  assert.ok(said.endsWith(`Bloc #5 annoncé à ${peer}\n`), said);
  await nextPollShows(5);
  seen = await state();
  assert.equal(seen.blocks, '6');
  assert.equal(seen.rows, 6);
  assert.ok(seen.same, 'the page was not reloaded');
  assert.deepEqual(seen.ages[1].slice(1), ['rel-age', "à l'instant"]);
  const row = await page.evaluate(() => document.querySelector('.blocks-table tbody tr').textContent);
  const mined = JSON.parse(fs.readFileSync(path.join(minerDir, 'brimvale_chain.json'), 'utf8')).blocks.at(-1);
  assert.ok(row.includes(mined.Hash.slice(0, 12)), row);

  await keepShot(page, 'home-live-phone.png', { fullPage: true });
  // A tap on a row, off its links, opens its block: also on a row the live refresh drew.
  await Promise.all([page.waitForURL(base + '/block/5'),
    page.tap('.blocks-table tbody tr:first-child td:nth-child(4)')]);
  assert.deepEqual(errors, []);
  console.log('home live: ok');
} finally {
  if (context) await context.close();
  await stopExplorer(explorer);
}
