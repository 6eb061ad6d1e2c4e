// Bytes as the page carries them: base64 of raw deflate, LEB128 varints,
// buffers of columns (data-format.md).
define('bytes', () => {
  function fromBase64(s) {
    if (typeof Uint8Array.fromBase64 === 'function') return Uint8Array.fromBase64(s);
    const bin = atob(s);
    const out = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
    return out;
  }

  // Base64 of raw deflate, undone by the browser's DecompressionStream.
  async function inflate(b64) {
    const stream = new Blob([fromBase64(b64)]).stream().pipeThrough(new DecompressionStream('deflate-raw'));
    return new Uint8Array(await new Response(stream).arrayBuffer());
  }

  // LEB128 varints (as Numbers: exact to 2^53) and the signed ones, zigzag
  // (exact to 2^52 either side of zero).
  class Reader {
    constructor(bytes) { this.b = bytes; this.p = 0; }
    get done() { return this.p >= this.b.length; }
    byte() { return this.b[this.p++]; }
    u() {
      let b = this.b[this.p++];
      if (b < 128) return b;
      let v = b & 127, m = 128;
      for (;;) {
        b = this.b[this.p++];
        v += (b & 127) * m;
        if (b < 128) return v;
        m *= 128;
      }
    }
    s() { const v = this.u(); return v % 2 ? -(v + 1) / 2 : v / 2; }
    bytes(n) { const out = this.b.subarray(this.p, this.p + n); this.p += n; return out; }
  }

  // A buffer of columns: their count, then each as its length and bytes.
  function columns(bytes) {
    const r = new Reader(bytes);
    const n = r.u();
    const out = [];
    for (let i = 0; i < n; i++) out.push(new Reader(r.bytes(r.u())));
    return out;
  }

  // Index of the first element of sorted `arr` (n used) at or after t.
  function lowerBound(arr, n, t) {
    let lo = 0, hi = n;
    while (lo < hi) { const m = (lo + hi) >> 1; if (arr[m] < t) lo = m + 1; else hi = m; }
    return lo;
  }

  return { fromBase64, inflate, Reader, columns, lowerBound };
});
