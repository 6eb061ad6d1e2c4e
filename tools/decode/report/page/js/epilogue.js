  use('main').start(started, modules);
})();
