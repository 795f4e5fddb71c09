  // ---- The agent's state ----

  var agent = {
    up: null,          // null until the first answer or failure
    state: 'idle',
    progress: null,
    waitEnd: 0,        // performance.now() at which the wait shown ends
    back: 0            // until when "answering again" is said
  };
  var starting = false, stopping = false;
  // The path of the last scan asked for, as typed, and the scan shown then,
  // whose answers may still come in after it.
  var sentPath = null, sentFrom;

  function setStatus(text) {
    // Rewritten only when it changes, so that a message of its own ("Settings
    // saved") stays until the scan's state moves on.
    if (setStatus.last !== text) { setStatus.last = text; statusBar.textContent = text; }
  }

  function seconds(ms) {
    var s = ms / 1000;
    if (s < 60) return (s < 10 ? s.toFixed(1) : Math.round(s)) + ' s';
    var m = Math.floor(s / 60), h = Math.floor(m / 60);
    return h > 0 ? h + ' h ' + (m % 60) + ' min' : m + ' min ' + Math.round(s % 60) + ' s';
  }

  // "1 file", "2 files".
  function counted(n, one, many) { return n + ' ' + (n === 1 ? one : many); }

  var STATUS_WORDS = { benign: ['benign', 'benign'], ransomware: ['ransomware', 'ransomware'],
    malware: ['malware', 'malware'], skipped: ['skipped', 'skipped'], error: ['error', 'errors'] };
  function countsText() {
    var parts = [];
    COUNTERS.forEach(function (c) {
      var n = list.counts.get(c[0]), w = STATUS_WORDS[c[0]];
      if (n) parts.push(counted(n, w[0], w[1]));
    });
    return parts.join(', ');
  }

  // What the settings' exclusions left alone: not examined, so said apart.
  function excludedText(p) {
    return p.excluded ? ', ' + p.excluded + ' excluded' : '';
  }

  // Files on disk and the members inside them, counted apart.
  function filesText(p, verb) {
    var n = verb === 'processed' ? p.processed || 0 : p.examined || 0;
    var text = counted(n, 'file', 'files') + ' ' + verb;
    if (p.members) text += ', ' + counted(p.members, 'member', 'members');
    return text;
  }

  function sentText(p) {
    var text = p.sent + ' sent to the service' + (p.cached ? ', ' + p.cached + ' from the cache' : '');
    if (typeof p.window_sent === 'number')
      text += ' (' + counted(p.window_sent, 'request', 'requests') + ' sent in this window)';
    return text;
  }

  function renderState() {
    var p = agent.progress, st = agent.state, line = '', waitText = '';
    if (agent.up === false) {
      setStatus('The agent is not answering');
      progressLine.textContent = 'Trying again every second; the rows shown are the last ones received.';
      // Nothing could start a scan, or stop one, until it answers again.
      scanBtn.disabled = true;
      return;
    }
    var running = st === 'running' || st === 'stopping';
    scanBtn.textContent = running ? 'Stop' : 'Scan';
    scanBtn.disabled = starting || stopping || st === 'stopping';
    if (starting) {
      setStatus('Scanning...');
    } else if (st === 'running') {
      setStatus(stopping ? 'Stopping...' : 'Scanning...');
    } else if (st === 'stopping') {
      setStatus('Stopping...');
    } else if (st === 'complete') {
      setStatus('Scan complete: ' + (p ? filesText(p, 'processed') : counted(list.total, 'file', 'files') + ' processed'));
    } else if (st === 'stopped') {
      setStatus('Scan stopped: ' + (p ? filesText(p, 'processed') : counted(list.total, 'file', 'files') + ' processed'));
    } else if (st === 'failed') {
      setStatus('Scan failed: ' + visible(p.error) +
        (p.not_examined ? '; ' + counted(p.not_examined, 'file', 'files') + ' not examined' : ''));
    } else if (agent.up === true && agent.back > Date.now()) {
      setStatus('The agent is answering again');
    } else {
      setStatus(setStatus.last === undefined || /^(The agent|Scan|Stopping)/.test(setStatus.last) ? 'Ready' : setStatus.last);
    }
    if (p && running) {
      line = counted(p.examined, 'file', 'files') + ' examined' + (countsText() ? ' (' + countsText() + ')' : '') + excludedText(p);
      var left = agent.waitEnd - performance.now();
      if (p.wait) waitText = visible(p.wait.reason) + ', waiting ' + Math.max(0, Math.ceil(left / 1000)) + 's';
      else if (p.current) line += ' \u00b7 now: ' + visible(p.current);
    } else if (p && (st === 'complete' || st === 'stopped' || st === 'failed')) {
      line = (st === 'stopped' ? 'Stopped after ' : 'Took ') + seconds(p.elapsed_ms) + ' \u00b7 ' +
        filesText(p, 'examined') + excludedText(p) + ' \u00b7 ' + sentText(p);
    }
    if (agent.up === true && agent.back > Date.now() && st !== 'idle') line = 'The agent is answering again. ' + line;
    progressLine.textContent = line;
    if (waitText) {
      if (line) progressLine.appendChild(document.createTextNode(' \u00b7 '));
      progressLine.appendChild(el('span', 'wait', waitText));
    }
  }

  function showExports() {
    [['exportCsv', 'csv'], ['exportJsonl', 'jsonl']].forEach(function (x) {
      var a = $(x[0]);
      if (list.scan === null || list.total === 0) { a.className = 'btn-small off'; a.removeAttribute('href'); return; }
      a.className = 'btn-small';
      a.href = '/api/results/export?format=' + x[1] + '&scan=' + list.scan;
    });
  }

  var inFlight = false, pollTimer = null;
  function pollSoon(ms) {
    clearTimeout(pollTimer);
    pollTimer = setTimeout(poll, ms);
  }

  function poll() {
    // One poll at a time: the next asks from where this one ends.
    if (inFlight) return;
    inFlight = true;
    var scan = list.scan;
    var url = '/api/results?since=' + (scan === null ? 0 : list.total) + (scan === null ? '' : '&scan=' + scan);
    fetchResults(url).then(function (data) {
      if (agent.up === false) agent.back = Date.now() + 3000;
      agent.up = true;
      take(data, scan);
      var p = data.progress;
      agent.progress = p;
      // The field says which folder the rows are of, in full: after a
      // reload, on joining a scan started elsewhere, and in place of the
      // relative path it was given.
      var field = $('scanPath');
      if (p && p.path && p.state !== 'idle' && document.activeElement !== field &&
          (field.value === '' || (field.value.trim() === sentPath && data.scan !== sentFrom))) {
        field.value = p.path;
        sentPath = p.path;
      }
      agent.state = p ? p.state : (data.scanning ? 'running' : (data.total > 0 ? 'complete' : 'idle'));
      if (p && p.wait) agent.waitEnd = performance.now() + p.wait.left_ms;
      if (agent.state !== 'running') stopping = false;
      if (agent.state !== 'idle' || list.total > 0) $('resultsCard').style.display = 'block';
      render();
      if (selected) showDetail();
      showExports();
      renderState();
    }).catch(function () {
      agent.up = false;
      renderState();
    }).then(function () {
      inFlight = false;
      pollSoon(POLL_MS);
    });
  }

  // The countdown of a wait moves between polls.
  setInterval(function () { if (agent.progress && agent.progress.wait && agent.up) renderState(); }, 250);

  var SET_SERVICE_FIRST = 'Set the scanning service\'s URL and key in Settings first';
  function openSettings() {
    var card = $('settingsCard');
    if (card.scrollIntoView) card.scrollIntoView({ block: 'start' });
    var field = $('serverUrl').value.trim() === '' || /\.invalid\/?$/.test($('serverUrl').value.trim()) ? 'serverUrl' : 'apiKey';
    $(field).focus();
  }
  // An example of the platform's own form of a path.
  $('scanPath').placeholder = /Win/.test(navigator.platform || navigator.userAgent)
    ? 'Enter directory path (e.g., C:\\Users\\you\\Downloads)' : 'Enter directory path (e.g., ~/Downloads)';

  function fieldMessage(text) {
    $('pathMsg').textContent = text;
    $('scanPath').classList.toggle('invalid', text !== '');
  }

  scanBtn.addEventListener('click', function () {
    if (agent.state === 'running' && !starting) {
      stopping = true;
      renderState();
      postJSON('/api/scan/stop', {}).then(function () { pollSoon(0); }, function () {
        stopping = false;
        agent.up = false;
        renderState();
      });
      return;
    }
    var path = $('scanPath').value.trim();
    if (!path) {
      fieldMessage('Enter the path of a folder or file to scan.');
      $('scanPath').focus();
      return;
    }
    fieldMessage('');
    starting = true;
    $('resultsCard').style.display = 'block';
    renderState();
    sentPath = path;
    sentFrom = list.scan;
    postJSON('/api/scan', { path: path }).then(function (answer) {
      starting = false;
      if (answer && answer.error) {
        fieldMessage(visible(answer.error));
        // No service to send to yet: where to set one.
        if (answer.error === SET_SERVICE_FIRST) openSettings();
      } else {
        // The rows shown stay until the first answer replaces them.
        list.scan = null;
        agent.state = 'running';
        agent.progress = null;
      }
      renderState();
      pollSoon(0);
    }, function () {
      starting = false;
      agent.up = false;
      renderState();
    });
  });
  $('scanPath').addEventListener('input', function () { if ($('pathMsg').textContent) fieldMessage(''); });

