  // The page is drawn once before its data is read (a large page takes a
  // moment to unpack), so that its loading line shows; tests and users wait
  // on mmcReport.ready.
  let done;
  const ready = new Promise((resolve, reject) => { done = { resolve, reject }; });
  window.mmcReport = { ready, modules: { use } };
  ready.catch((e) => {
    // Said on the page too: a reader without the console sees why it is empty.
    const li = document.createElement('li');
    li.textContent = typeof DecompressionStream === 'undefined'
      ? 'This browser cannot read the page: it needs DecompressionStream (Chrome 80, Firefox 113, Safari 16.4 or later).'
      : `The page could not be read: ${e}`;
    document.getElementById('notes').append(li);
    document.getElementById('loading').hidden = true;
    console.error('mmc-decode report:', String(e && e.stack || e));
  });
  requestAnimationFrame(() => setTimeout(() => {
    try {
      use('main').start(started, window.mmcReport).then(done.resolve, done.reject);
    } catch (e) {
      done.reject(e);
    }
  }, 0));
})();
