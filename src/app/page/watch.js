  // ---- Watched folders ----

  // The newest rows found by watching, newest first, at most WATCH_SHOWN of
  // them: the agent keeps thousands, which the card has no use for.
  var WATCH_POLL_MS = 2000, WATCH_SHOWN = 500;
  var ALARMING = { malware: true, ransomware: true };
  var watch = {
    next: null,     // the index of the next row wanted; null: none held, ask for all
    total: 0,
    dropped: 0,
    found: 0,       // rows found: one arrival's per file, those let go included
    shown: 0,       // rows in the list, the newest `shown` of `total`
    foldersKey: null,
    inFlight: false,
    timer: null
  };
  var watchRows = $('watchRows');

  function wholeNumber(n) { return typeof n === 'number' && n >= 0 ? Math.floor(n) : 0; }

  function watchedRow(r) {
    var shown = shownNames(r), st = r.Status;
    var row = entryElement({ Path: shown.path, FileName: shown.name, Status: st, Score: r.Score,
      Detail: r.Detail === undefined ? '' : String(r.Detail) });
    // A later arrival of the same file replaces this row.
    row.dataset.path = String(r.Path);
    if (st !== 'benign') row.classList.add('flagged');
    if (own(ALARMING, st)) row.classList.add('flag-' + st);
    return row;
  }

  function renderWatchFolders(list, states, paused) {
    var key = JSON.stringify([list, states, paused]);
    if (key === watch.foldersKey) return;
    watch.foldersKey = key;
    var box = $('watchFolders');
    box.textContent = '';
    // Nothing is sent while the service refuses the key or cannot be reached.
    if (paused && list.length) box.appendChild(el('div', 'watched paused', 'Watching paused: ' + visible(paused)));
    if (list.length === 0) {
      box.appendChild(el('div', 'watch-empty', 'No folder is watched. Add folders in Settings.'));
      return;
    }
    list.forEach(function (path) {
      var s = null;
      states.forEach(function (x) { if (x && String(x.path) === String(path)) s = x; });
      var line = el('div', 'watched');
      var name = el('span', 'path', visible(path));
      name.setAttribute('title', visible(path));
      line.appendChild(name);
      // Folders past the watch's share of the system's watches, or that
      // cannot be watched, are walked on the agent's one-minute timer.
      var walked = s && typeof s.walked === 'number' && s.walked > 0 ? s.walked : 0;
      if (s && s.watching === true)
        line.appendChild(el('span', 'state', walked ? 'watching; ' + walked + (walked === 1 ? ' folder' : ' folders') +
          ' walked each minute rather than watched' : 'watching'));
      else line.appendChild(el('span', 'state problem', s && s.problem ? visible(s.problem) : 'not watched yet'));
      box.appendChild(line);
    });
  }

  function renderWatchNote(list) {
    var note = $('watchNote');
    if (watch.total === 0) {
      note.textContent = list.length ? 'Nothing found yet' : '';
      return;
    }
    var text = '';
    if (watch.shown < watch.found) {
      text = 'Showing the newest ' + watch.shown + ' of ' + watch.found + ' rows found';
      if (watch.dropped) text += '; the agent no longer keeps the oldest ' + watch.dropped;
    }
    note.textContent = text;
  }

  // Takes in one answer to a poll that asked from index `asked` (null: from
  // the first). Says whether the list must be asked for again from the start,
  // and gives the rows that are new since the last answer.
  function takeWatch(d, asked) {
    var rows = Array.isArray(d.rows) ? d.rows : [], total = wholeNumber(d.total), from = wholeNumber(d.from);
    watch.dropped = wholeNumber(d.dropped);
    // Rows found: one arrival's for each file, those let go included.
    watch.found = typeof d.kept === 'number' ? wholeNumber(d.kept) + watch.dropped : total;
    var fresh = rows;
    if (asked !== null && total < asked) {
      // The agent started again and counts its rows from 0: every one of
      // them came after this page's last answer.
      watchRows.textContent = '';
      watch.shown = 0;
      watch.total = 0;
      watch.next = 0;
      return { again: true, fresh: [] };
    }
    if (asked === null || from > asked) {
      // The first answer, or rows the agent let go before they were asked
      // for: the list as the agent holds it, in place of a list with a gap.
      watchRows.textContent = '';
      watch.shown = 0;
      if (asked === null) fresh = [];
    } else {
      rows = rows.slice(asked - from);
      fresh = rows;
      // One row per file: the rows of a file's earlier arrival go.
      var paths = new Set(rows.map(function (r) { return String(r.Path); }));
      Array.prototype.slice.call(watchRows.children).forEach(function (c) {
        if (paths.has(c.dataset.path)) { watchRows.removeChild(c); watch.shown--; }
      });
    }
    // Only the newest are drawn; an answer of thousands makes no more.
    var first = Math.max(0, rows.length - WATCH_SHOWN);
    var top = document.createDocumentFragment();
    for (var i = rows.length - 1; i >= first; i--) top.appendChild(watchedRow(rows[i]));
    watchRows.insertBefore(top, watchRows.firstChild);
    watch.shown += rows.length - first;
    for (; watch.shown > WATCH_SHOWN; watch.shown--) watchRows.removeChild(watchRows.lastChild);
    watch.total = total;
    watch.next = total;
    return { again: false, fresh: fresh };
  }

  function pollWatch() {
    if (watch.inFlight) return;
    watch.inFlight = true;
    var asked = watch.next, again = false;
    fetch('/api/watch' + (asked === null ? '' : '?since=' + asked)).then(function (res) {
      if (!res.ok) throw new Error('status ' + res.status);
      return res.json();
    }).then(function (d) {
      var list = Array.isArray(d.watch) ? d.watch : [];
      var taken = takeWatch(d, asked);
      again = taken.again;
      renderWatchFolders(list, Array.isArray(d.folders) ? d.folders : [], typeof d.paused === 'string' ? d.paused : '');
      renderWatchNote(list);
      notifyOf(taken.fresh);
    }).catch(function () {
      // The status line says when the agent does not answer; the card keeps
      // what it last showed.
    }).then(function () {
      watch.inFlight = false;
      watchSoon(again ? 0 : WATCH_POLL_MS);
    });
  }

  // Polls while the page is seen; while it is hidden, only for notifications.
  function watchSoon(ms) {
    clearTimeout(watch.timer);
    watch.timer = null;
    if (document.visibilityState === 'hidden' && notifyState() !== 'on') return;
    watch.timer = setTimeout(pollWatch, ms);
  }
  document.addEventListener('visibilitychange', function () { watchSoon(0); });

  // Notifications: asked for only when the user clicks, and wanted until
  // the user clicks again.
  var NOTIFY_KEY = 'brastow-notify', notifyWanted = false;
  try { notifyWanted = localStorage.getItem(NOTIFY_KEY) === '1'; } catch (e) { /* no storage: off */ }
  function setNotifyWanted(on) {
    notifyWanted = on;
    try { if (on) localStorage.setItem(NOTIFY_KEY, '1'); else localStorage.removeItem(NOTIFY_KEY); } catch (e) { /* for this page only */ }
  }
  function notifyState() {
    if (typeof Notification === 'undefined') return 'none';
    if (Notification.permission === 'denied') return 'denied';
    return notifyWanted && Notification.permission === 'granted' ? 'on' : 'off';
  }

  var notifyBtn = $('notifyBtn');
  function renderNotify() {
    var st = notifyState();
    notifyBtn.hidden = st === 'none';
    notifyBtn.disabled = st === 'denied';
    notifyBtn.textContent = st === 'on' ? 'Notifications on' : st === 'denied' ? 'Notifications blocked' : 'Notify me';
    notifyBtn.title = st === 'on' ? 'Click to stop the notifications' :
      st === 'denied' ? 'The browser blocks notifications from this page' :
        'A notification for each malware or ransomware found in a watched folder';
  }
  notifyBtn.addEventListener('click', function () {
    if (notifyState() === 'on') { setNotifyWanted(false); renderNotify(); return; }
    Promise.resolve(Notification.requestPermission()).then(function () {
      setNotifyWanted(Notification.permission === 'granted');
      renderNotify();
    }, renderNotify);
  });

  // One notification for the malware and ransomware of one answer, naming
  // the first of the worst.
  function notifyOf(rows) {
    var bad = rows.filter(function (r) { return own(ALARMING, r.Status); });
    if (bad.length === 0 || notifyState() !== 'on') return;
    var worst = bad.filter(function (r) { return r.Status === 'ransomware'; })[0] || bad[0];
    var body = visible(shownNames(worst).name) + ': ' + worst.Status;
    if (bad.length > 1) body += ', and ' + (bad.length - 1) + ' more';
    try {
      new Notification(worst.Status === 'ransomware' ? 'Ransomware in a watched folder' : 'Malware in a watched folder',
        { body: body });
    } catch (e) { /* a browser that allows them only from a service worker */ }
  }

