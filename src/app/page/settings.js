  // ---- Settings ----

  // The lists are sent once they hold something or the agent has them, so a
  // settings file that never had them is written as before.
  var listsSet = { watch: false, exclude: false };
  var LIST_FIELDS = [['watch', 'watchList', 'watchMsg'], ['exclude', 'excludeList', 'excludeMsg']];

  function linesOf(id) {
    return $(id).value.split(/\r?\n/).map(function (s) { return s.trim(); }).filter(function (s) { return s !== ''; });
  }

  function showLists(cfg) {
    LIST_FIELDS.forEach(function (f) {
      listsSet[f[0]] = Array.isArray(cfg[f[0]]);
      $(f[1]).value = listsSet[f[0]] ? cfg[f[0]].join('\n') : '';
    });
  }

  // A refusal is said at the list it names, any other at the URL; null
  // clears them all.
  function settingsMessage(error) {
    var m = /^(watch|exclude):/.exec(error || '');
    [['serverUrl', 'configMsg', error !== null && !m]].concat(LIST_FIELDS.map(function (f) {
      return [f[1], f[2], m !== null && m[1] === f[0]];
    })).forEach(function (f) {
      $(f[1]).textContent = f[2] ? 'Not saved: ' + visible(error) : '';
      $(f[0]).classList.toggle('invalid', f[2]);
    });
  }

  ['serverUrl', 'apiKey', 'watchList', 'excludeList'].forEach(function (id) {
    $(id).addEventListener('input', function () { $('saveMsg').textContent = ''; });
  });

  $('saveBtn').addEventListener('click', function () {
    $('saveMsg').textContent = '';
    var body = { server_url: $('serverUrl').value, api_key: $('apiKey').value };
    LIST_FIELDS.forEach(function (f) {
      var lines = linesOf(f[1]);
      if (listsSet[f[0]] || lines.length) body[f[0]] = lines;
    });
    postJSON('/api/config', body).then(function (answer) {
      if (answer && answer.error) { settingsMessage(String(answer.error)); return; }
      settingsMessage(null);
      showLists(answer || {});
      // Said beside the button, where it stays until a setting is changed
      // again: the scan's status line is the scan's.
      $('saveMsg').textContent = 'Settings saved';
      watchSoon(0);
    }).catch(function () {
      $('configMsg').textContent = 'Not saved: the agent is not answering';
    });
  });

  clearRows();
  fetch('/api/config').then(function (res) { return res.json(); }).then(function (cfg) {
    $('serverUrl').value = cfg.server_url || '';
    $('apiKey').value = cfg.api_key || '';
    showLists(cfg);
  }).catch(function () {});
  renderNotify();
  pollWatch();
  // The state first: a scan in progress is joined with its rows.
  poll();
})();
