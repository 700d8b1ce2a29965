// Browser miner for Brimvale. The page talks to this worker with the messages
// init / start / stop and hears ready / progress / block_found / stopped / error.
//
// The worker spreads the search over one hashing sub-worker per logical core (at most 8, or the
// `threads` query parameter of its URL): sub-worker k of K tries the nonces s+k, s+k+K,
// s+k+2K... from the job's start s (0 unless the job names one). Each hashes with our
// WebAssembly SIMD scrypt, several nonces per call (one per lane of the module), or where
// WebAssembly SIMD is missing (or the URL asks `kernel=fallback`) with hash-wasm's scrypt, one
// at a time. Every hash computed is reported to the page as one "progress" message, so the
// page's "Hash testés" and rate figures count real hashes.
//
// Integers are exact over the whole signed 64-bit range: a job may give its index, timestamp and
// first nonce as decimal texts; the worker answers with numbers while they are safe integers and
// with decimal texts past that. When the nonces run past the 64-bit range, the search goes on
// from nonce 0 under a new timestamp.
'use strict';

const FALLBACK_URL = '/static/vendor/scrypt.umd.min.js';
const MODULE_URL = '/static/scrypt-simd.wasm';
const SUB_NAME = 'brv-hasher';
const MAX_THREADS = 8;
const MARKER = 'wasm-browser-mine';

importScripts('/static/mine.hash.js');
const {INT64_MAX, int64, blockText, simdKernel} = self.brvHash;

// The kernel this worker hashes with: {name, lanes, memoryBytes, hash(texts, salt) -> hex list}.
let kernel = null;

async function loadKernel(module) {
  if (module) {
    try {
      kernel = await simdKernel(module);
      return;
    } catch (e) {
      // Memory refused: the fallback needs four times less.
    }
  }
  importScripts(FALLBACK_URL);
  const scrypt = self.hashwasm.scrypt;
  const encoder = new TextEncoder();
  kernel = {
    name: 'fallback',
    lanes: 1,
    memoryBytes: 0,  // hash-wasm's own, not known from here
    hash: async (texts, salt) => [await scrypt({
      password: encoder.encode(texts[0]),
      salt: encoder.encode(salt),
      costFactor: 32768,
      blockSize: 8,
      parallelism: 1,
      hashLength: 32,
      outputType: 'hex',
    })],
  };
}

// The compiled SIMD module, or null where WebAssembly SIMD is missing, the module could not be
// had, or the URL asks for the fallback.
async function compileModule() {
  if (new URL(self.location.href).searchParams.get('kernel') === 'fallback') return null;
  try {
    const res = await fetch(MODULE_URL);
    if (!res.ok) return null;
    return await WebAssembly.compile(await res.arrayBuffer());
  } catch (e) {
    return null;
  }
}

// Hashing calls settle without a trip through the event loop, so a loop of them would starve
// the message queue: "halt", the next "run" or "start" would never be delivered. A zero-delay
// MessageChannel round trip lets queued messages in between two batches.
function yieldToQueue() {
  return new Promise((resolve) => {
    const ch = new MessageChannel();
    ch.port1.onmessage = () => { ch.port1.close(); resolve(); };
    ch.port2.postMessage(null);
  });
}

function meetsDifficulty(hash, difficulty) {
  for (let i = 0; i < difficulty; i++) {
    if (hash.charAt(i) !== '0') return false;
  }
  return true;
}

// A 64-bit integer as the page gets it: a number while exact, else its decimal text.
function outward(n) {
  const small = Number(n);
  return Number.isSafeInteger(small) ? small : String(n);
}

// Hashes the nonces first, first+step... of `job` at `timestamp` in batches of the kernel's
// lanes, while `live()` holds; each batch goes to `onBatch(nonces, hashes)`. Ends with
// onExhausted() past the last 64-bit nonce, or onError(message).
async function search(job, timestamp, first, step, live, onBatch, onExhausted, onError) {
  let nonce = first;
  while (live()) {
    const nonces = [];
    for (let i = 0; i < kernel.lanes && nonce <= INT64_MAX; i++, nonce += step) nonces.push(nonce);
    if (nonces.length === 0) {
      onExhausted();
      return;
    }
    let hashes;
    try {
      hashes = await kernel.hash(nonces.map((n) => blockText(job, timestamp, n)), job.previousHash);
    } catch (e) {
      onError(String(e && e.message || e));
      return;
    }
    if (!live()) return;
    onBatch(nonces, hashes);
    await yieldToQueue();
  }
}

function describeKernel() {
  return {kernel: kernel.name, lanes: kernel.lanes, memory: kernel.memoryBytes};
}

// ---------------------------------------------------------------------------------------------
// Sub-worker: hashes one arithmetic sequence of nonces until told to stop.
// Messages: {type:'init', module} -> ready {kernel, lanes, memory} | error;
// {type:'run', run, job, timestamp, first, step}; {type:'halt'}.
// Reports {type:'batch', run, nonces, hashes} and {type:'exhausted', run}.
function subWorker() {
  let current = 0;

  self.onmessage = async (e) => {
    const msg = e.data || {};
    if (msg.type === 'init') {
      try {
        await loadKernel(msg.module);
        self.postMessage({type: 'ready', ...describeKernel()});
      } catch (err) {
        self.postMessage({type: 'error', message: String(err && err.message || err)});
      }
    } else if (msg.type === 'run') {
      const id = msg.run;
      current = id;
      search(msg.job, msg.timestamp, msg.first, BigInt(msg.step), () => current === id,
          (nonces, hashes) => self.postMessage({type: 'batch', run: id, nonces, hashes}),
          () => self.postMessage({type: 'exhausted', run: id}),
          (message) => self.postMessage({type: 'error', message}));
    } else if (msg.type === 'halt') {
      current = 0;
    }
  };
}

// ---------------------------------------------------------------------------------------------
// Coordinator: the worker the page created.
function coordinator() {
  let hashers = [];      // sub-workers, or [] when this worker hashes by itself
  let kernels = [];      // what each of them said when ready
  let runId = 0;         // the search under way; 0 when idle
  let runs = 0;          // searches started so far: each gets an id no earlier one had
  let job = null;
  let timestamp = 0n;
  let nonceStart = 0n;
  let exhausted = 0;

  function threadCount() {
    const asked = parseInt(new URL(self.location.href).searchParams.get('threads') || '', 10);
    const cores = self.navigator && self.navigator.hardwareConcurrency || 1;
    const n = asked > 0 ? asked : cores;
    return Math.max(1, Math.min(MAX_THREADS, n));
  }

  function fail(message) {
    halt();
    self.postMessage({type: 'error', message});
  }

  function halt() {
    runId = 0;
    for (const w of hashers) w.postMessage({type: 'halt'});
  }

  // Hashes computed by someone: each reported, and the search ends at the first that meets the
  // difficulty.
  function onBatch(id, nonces, hashes) {
    if (id !== runId) return;
    let found = -1;
    for (let i = 0; i < nonces.length; i++) {
      self.postMessage({type: 'progress', nonce: outward(nonces[i])});
      if (found < 0 && meetsDifficulty(hashes[i], job.difficulty)) found = i;
    }
    if (found < 0) return;
    halt();
    self.postMessage({type: 'block_found',
      data: {hash: hashes[found], nonce: outward(nonces[found]), timestamp: outward(timestamp)}});
  }

  // Every nonce of the 64-bit range tried at this timestamp: on with a new one, from nonce 0.
  function onExhausted(id) {
    if (id !== runId || ++exhausted < Math.max(1, hashers.length)) return;
    const now = BigInt(Math.floor(Date.now() / 1000));
    timestamp = now !== timestamp ? now : timestamp + 1n;
    nonceStart = 0n;
    launch();
  }

  function launch() {
    runId = ++runs;
    exhausted = 0;
    const id = runId;
    if (hashers.length === 0) {
      search(job, timestamp, nonceStart, 1n, () => runId === id,
          (nonces, hashes) => onBatch(id, nonces, hashes), () => onExhausted(id), fail);
      return;
    }
    hashers.forEach((w, k) => w.postMessage({type: 'run', run: id, job, timestamp,
      first: nonceStart + BigInt(k), step: hashers.length}));
  }

  function startSubWorkers(count, module) {
    return new Promise((resolve, reject) => {
      let waiting = count;
      for (let k = 0; k < count; k++) {
        const w = new Worker(self.location.href, {name: SUB_NAME});
        w.onmessage = (e) => {
          const msg = e.data || {};
          if (msg.type === 'ready') {
            kernels.push(msg);
            if (--waiting === 0) resolve();
          } else if (msg.type === 'batch') {
            onBatch(msg.run, msg.nonces, msg.hashes);
          } else if (msg.type === 'exhausted') {
            onExhausted(msg.run);
          } else if (msg.type === 'error') {
            if (waiting > 0) reject(new Error(msg.message));
            else fail(msg.message);
          }
        };
        w.onerror = (e) => {
          e.preventDefault();
          const message = e.message || 'sous-worker en échec';
          if (waiting > 0) reject(new Error(message));
          else fail(message);
        };
        hashers.push(w);
        w.postMessage({type: 'init', module});
      }
    });
  }

  async function init() {
    const module = await compileModule();
    if (typeof Worker === 'function') {
      try {
        await startSubWorkers(threadCount(), module);
      } catch (e) {
        for (const w of hashers) w.terminate();
        hashers = [];
        kernels = [];
      }
    }
    if (hashers.length === 0) {
      try {
        await loadKernel(module);
      } catch (e) {
        self.postMessage({type: 'error', message: String(e && e.message || e)});
        return;
      }
      kernels = [describeKernel()];
    }
    // The kernel that runs, named once even when the sub-workers differ (one refused the
    // memory of the SIMD kernel); memory is the most one of them holds.
    const names = [...new Set(kernels.map((k) => k.kernel))];
    self.postMessage({type: 'ready', kernel: names.join('+'),
      lanes: Math.max(...kernels.map((k) => k.lanes)), threads: kernels.length,
      memory: Math.max(...kernels.map((k) => k.memory))});
  }

  function start(data) {
    halt();
    try {
      job = {
        index: int64(data.index),
        previousHash: String(data.previousHash),
        minerAddress: String(data.minerAddress),
        difficulty: Number(data.difficulty) || 0,
        lines: Array.isArray(data.transactions) && data.transactions.length ?
          data.transactions.map(String) : [MARKER],
      };
      // The page leaves both out: now, from nonce 0.
      timestamp = data.timestamp === undefined ? BigInt(Math.floor(Date.now() / 1000)) :
        int64(data.timestamp);
      nonceStart = data.nonceStart === undefined ? 0n : int64(data.nonceStart);
    } catch (e) {
      fail('travail invalide : ' + e.message);
      return;
    }
    launch();
  }

  self.onmessage = (e) => {
    const msg = e.data || {};
    if (msg.type === 'init') {
      init();
    } else if (msg.type === 'start') {
      start(msg.data || {});
    } else if (msg.type === 'stop') {
      halt();
      self.postMessage({type: 'stopped'});
    }
  };
}

if (self.name === SUB_NAME) subWorker(); else coordinator();
