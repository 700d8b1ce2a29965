// Page weight and first paint: requests, bytes on the wire and first contentful paint of the main
// pages, on a throttled connection (150 ms latency, 1.6 Mbit/s down, 750 kbit/s up): cold (a new
// browser profile) and warm (the same page again, its cache filled by the cold visit).
// Usage: node bench/page_weight.mjs [runs]; BRV_BIN picks the program measured. Prints medians.
import fs from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';

import {
  CHROMIUM_ARGS, fixtureChain, freePort, scratchDir, startExplorer, stopExplorer, waitListening,
} from '../tests/browser/lib.mjs';

const runs = Number(process.argv[2] || 3);
const PAGES = [['home', '/'], ['block', '/block/1'], ['address', '/address/BRV' + '4d'.repeat(16)],
  ['mine', '/mine'], ['login', '/wallet'], ['register', '/wallet/register']];
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const work = scratchDir('brv-weight-');
fs.writeFileSync(path.join(work, 'brimvale_chain.json'),
  JSON.stringify(fixtureChain('BRV' + '4d'.repeat(16), 1), null, 2));
const port = await freePort();
const explorer = startExplorer(work, port);
const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: CHROMIUM_ARGS });
try {
  await waitListening(port, explorer);
  for (const [name, url] of PAGES) {
    const samples = {};
    for (const visit of ['cold', 'warm']) samples[visit] = { requests: [], bytes: [], fcp: [] };
    for (let i = 0; i < runs; i++) {
      const context = await browser.newContext({ viewport: { width: 1366, height: 900 } });
      const page = await context.newPage();
      const cdp = await context.newCDPSession(page);
      await cdp.send('Network.enable');
      await cdp.send('Network.emulateNetworkConditions', {
        offline: false, latency: 150, downloadThroughput: 1.6e6 / 8, uploadThroughput: 750e3 / 8,
      });
      let requests = 0;
      let bytes = 0;
      // Answers from the memory or disk cache cost nothing on the wire and are not counted.
      cdp.on('Network.requestWillBeSent', () => { requests += 1; });
      cdp.on('Network.requestServedFromCache', () => { requests -= 1; });
      cdp.on('Network.loadingFinished', (e) => { bytes += e.encodedDataLength; });
      for (const visit of ['cold', 'warm']) {
        requests = 0;
        bytes = 0;
        await page.goto(`http://127.0.0.1:${port}${url}`, { waitUntil: 'load' });
        await page.waitForTimeout(500);
        const fcp = await page.evaluate(() =>
          performance.getEntriesByName('first-contentful-paint')[0]?.startTime ?? -1);
        samples[visit].requests.push(requests);
        samples[visit].bytes.push(bytes);
        samples[visit].fcp.push(fcp);
      }
      await context.close();
    }
    for (const visit of ['cold', 'warm']) {
      const s = samples[visit];
      console.log(`${name}\t${visit}\trequests ${median(s.requests)}\tbytes ${median(s.bytes)}\t` +
        `first paint ${Math.round(median(s.fcp))} ms`);
    }
  }
} finally {
  await browser.close();
  await stopExplorer(explorer);
  fs.rmSync(work, { recursive: true, force: true });
}
