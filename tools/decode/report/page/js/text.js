// Text as the plug-in printed it: bytes, shown as mmc-decode's text output
// shows them (control characters and bytes above 0x7E as \xHH).
define('text', () => {
  function latin1(bytes) {
    let s = '';
    for (let i = 0; i < bytes.length; i += 8192) s += String.fromCharCode.apply(null, bytes.subarray(i, i + 8192));
    return s;
  }
  function shown(s) {
    return s.replace(/[\x00-\x1f\x7f-\xff\\]/g, (c) => c === '\\' ? '\\\\' : '\\x' + c.charCodeAt(0).toString(16).toUpperCase().padStart(2, '0'));
  }
  const fmtCount = (n) => n.toLocaleString('en-US');
  return { latin1, shown, fmtCount };
});
