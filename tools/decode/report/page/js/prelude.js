// The report page's script, in modules: each file of page/js/ defines one
// with define(name, make), and takes what it needs from those before it with
// use(name). The build joins them in the order CMakeLists.txt lists them, in
// this one closure: the page stays one self-contained file with no loader.
// window.mmcReport is the page's state, for tests too.
'use strict';
(() => {
  const started = performance.now();
  const modules = {};
  function define(name, make) {
    if (name in modules) throw new Error(`module ${name} defined twice`);
    modules[name] = make();
  }
  function use(name) {
    if (!(name in modules)) throw new Error(`module ${name} used before it is defined`);
    return modules[name];
  }
