// The page's data (data-format.md), and the late-bound calls between the
// modules that draw and those that change what is drawn.
define('data', () => JSON.parse(document.getElementById('report-data').textContent));

define('page', () => ({
  // Set by the modules that own them (timeline, list): a redraw of the
  // timeline at the next frame, the list's rows again.
  draw: () => {},
  renderRows: () => {},
}));
