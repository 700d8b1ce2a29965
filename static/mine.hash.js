// The block hash as the mining worker computes it: the text the hash is taken over, and the glue
// of our WebAssembly SIMD scrypt module (/static/scrypt-simd.wasm). Loaded by the worker with
// importScripts, and by the agreement tests in Node; defines self.brvHash.
'use strict';
(function (scope) {
  const INT64_MIN = -(1n << 63n);
  const INT64_MAX = (1n << 63n) - 1n;

  // A signed 64-bit integer, exactly: from a BigInt, a safe integer or a decimal text (integers
  // past 2^53 travel as text, a JavaScript number would round them). Throws on anything else.
  function int64(v) {
    let n;
    if (typeof v === 'bigint') {
      n = v;
    } else if (typeof v === 'number' && Number.isSafeInteger(v)) {
      n = BigInt(v);
    } else if (typeof v === 'string' && /^-?[0-9]{1,19}$/.test(v)) {
      n = BigInt(v);
    } else {
      throw new RangeError('entier 64 bits attendu : ' + String(v));
    }
    if (n < INT64_MIN || n > INT64_MAX) throw new RangeError('hors des 64 bits : ' + String(v));
    return n;
  }

  // The block hash's input: index, timestamp, the block's lines joined with ";", previous hash,
  // nonce and miner address, the integers in plain decimal. `job.lines` is a list of texts.
  function blockText(job, timestamp, nonce) {
    return String(int64(job.index)) + String(int64(timestamp)) + job.lines.join(';') +
        job.previousHash + String(int64(nonce)) + job.minerAddress;
  }

  const HEX = Array.from({length: 256}, (_, i) => i.toString(16).padStart(2, '0'));

  // Our scrypt module, instantiated once: it takes its scratch memory at once (a refusal throws),
  // then hashes up to `lanes` inputs per call for about the time of one.
  async function simdKernel(module) {
    const instance = await WebAssembly.instantiate(module, {});
    const x = instance.exports;
    if (!x.brv_init()) throw new Error('mémoire refusée pour le noyau SIMD');
    const lanes = x.brv_lanes();
    const encoder = new TextEncoder();

    // scrypt(N=32768, r=8, p=1, 32 bytes) of each {password, salt} (byte arrays), as hex.
    function hashBytes(inputs) {
      if (inputs.length < 1 || inputs.length > lanes) throw new RangeError('lot de 1 à ' + lanes);
      let size = 8 * inputs.length;
      for (const {password, salt} of inputs) size += password.length + salt.length;
      const io = x.brv_io(size + 32 * inputs.length);
      if (!io) throw new Error('mémoire refusée pour les entrées');
      // Views taken after brv_io: growing the memory detaches the earlier ones.
      const mem = new Uint8Array(x.memory.buffer);
      const lens = new DataView(x.memory.buffer, io, 8 * inputs.length);
      let at = io + 8 * inputs.length;
      inputs.forEach(({password, salt}, i) => {
        lens.setUint32(8 * i, password.length, true);
        lens.setUint32(8 * i + 4, salt.length, true);
        mem.set(password, at);
        at += password.length;
        mem.set(salt, at);
        at += salt.length;
      });
      if (!x.brv_scrypt(inputs.length, io, at)) throw new Error('appel du noyau refusé');
      return inputs.map((_, i) => {
        let hex = '';
        for (let b = at + 32 * i; b < at + 32 * (i + 1); b++) hex += HEX[mem[b]];
        return hex;
      });
    }

    return {
      name: 'simd',
      lanes,
      memoryBytes: x.memory.buffer.byteLength,
      hashBytes,
      // The hash of each text, all salted with `salt`.
      hash(texts, salt) {
        const s = encoder.encode(salt);
        return hashBytes(texts.map((t) => ({password: encoder.encode(t), salt: s})));
      },
    };
  }

  scope.brvHash = {INT64_MIN, INT64_MAX, int64, blockText, simdKernel};
})(self);
