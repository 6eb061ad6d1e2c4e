// The page started: its data loaded, the header, the list and the timeline
// shown; window.mmcReport for tests (and the curious).
define('main', () => {
  const data = use('data'), page = use('page');
  const model = use('model');
  const { view, setView, fit, zoom, pan } = use('view');
  const { plot, rowY, timeAt, clientX } = use('layout');
  const timeline = use('timeline');
  const boxes = use('boxes');
  const list = use('list');
  const facts = use('facts');
  const input = use('input');

  function start(started, modules) {
    const state = {
      data, view: () => ({ t0: view.t0, t1: view.t1 }), setView, fit, zoom, pan, select: list.select,
      selected: () => page.selected, listed: () => model.list.n, shownRows: list.shownCount,
      recordIndex: (pos) => model.list.index[pos], recordTime: (pos) => model.list.time[pos],
      recordBox: list.listedBox, detailChunksLoaded: () => model.detail.loaded, boxesDrawn: boxes.count,
      timeAt, clientX, rowTop: (row) => plot().top + rowY[row][0], rowHeight: (row) => rowY[row][1],
      settled: timeline.settled, drawn: () => JSON.parse(JSON.stringify(use('lanes').drawn)),
      modules, loadMs: null,
    };
    window.mmcReport = state;
    input.attach();
    state.ready = model.load().then(() => {
      facts.show();
      list.start();
      fit();
      return new Promise((resolve) => requestAnimationFrame(() => {
        timeline.render();
        state.loadMs = performance.now();
        state.scriptMs = performance.now() - started;
        document.body.dataset.ready = '1';
        resolve(state.loadMs);
      }));
    });
    state.ready.catch((e) => {
      // Said on the page too: a reader without the console sees why it is empty.
      const li = document.createElement('li');
      li.textContent = typeof DecompressionStream === 'undefined'
        ? 'This browser cannot read the page: it needs DecompressionStream (Chrome 80, Firefox 113, Safari 16.4 or later).'
        : `The page could not be read: ${e}`;
      document.getElementById('notes').append(li);
      console.error('mmc-decode report:', String(e));
    });
  }

  return { start };
});
