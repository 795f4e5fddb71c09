(function () {
  'use strict';
  var $ = function (id) { return document.getElementById(id); };
  var scanBtn = $('scanBtn'), statusBar = $('statusBar'), progressLine = $('progress');
  var RANK = { ransomware: 0, malware: 1, error: 2, benign: 3, skipped: 4 };
  var BADGE = { benign: 'badge-benign', ransomware: 'badge-ransomware', malware: 'badge-malware', error: 'badge-error', skipped: 'badge-skipped' };
  var COUNTERS = [
    ['benign', 'Benign', '#34d399'],
    ['ransomware', 'Ransomware', '#f87171'],
    ['malware', 'Malware', '#fbbf24'],
    ['skipped', 'Skipped', '#666'],
    ['error', 'Errors', '#666']
  ];
  var ROW_HEIGHT = 48;
  // Browsers cap an element's height (some near 17.9 million pixels); a longer
  // list scrolls through a space of this height, mapped onto its rows.
  var MAX_SPACE = 8000000;
  var POLL_MS = 1000;

  // Every row of the scan, kept by rank (any other status last): the list
  // shows the buckets one after another, each in arrival order, which is the
  // stable sort by rank, and a poll's new rows only join the ends of their
  // buckets. A bucket holds one piece per poll: the paths and names of its
  // rows in one text with the offsets where each ends, their scores, their
  // details as indices into the piece's few distinct texts, and the statuses
  // of the bucket of other statuses. So a million rows are a few hundred
  // texts and arrays, not millions of strings for the collector.
  var STATUS_OF = ['ransomware', 'malware', 'error', 'benign', 'skipped'];
  var list = {
    scan: null,   // the scan number of the rows held; null: none known, ask for all
    total: 0,
    buckets: [],
    counts: new Map()
  };
  // What the list shows: every row, the rows of one status (a counter), and
  // of those the ones whose path holds the search text. `found[k]` holds the
  // places in bucket k of the rows found, kept up as pieces arrive.
  var filter = { status: null, query: '', found: null, length: 0, work: [], generation: 0 };
  var selected = null;  // { k, j }: bucket and place in it, which new rows never move

  function own(map, key) { return Object.prototype.hasOwnProperty.call(map, key); }

  // Control characters and the marks that reorder text around them are shown
  // as their code, so that a name cannot pass for another one
  // ("rlo<U+202E>gpj.exe" is not shown as "rloexe.jpg").
  var HIDDEN = /[\u0000-\u001f\u007f-\u009f\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]/g;
  function visible(text) {
    return String(text).replace(HIDDEN, function (c) {
      return '[U+' + c.charCodeAt(0).toString(16).toUpperCase().padStart(4, '0') + ']';
    });
  }

  function el(tag, cls, text) {
    var e = document.createElement(tag);
    if (cls) e.className = cls;
    // Text only: names and paths are never read as markup.
    if (text !== undefined) e.textContent = text;
    return e;
  }

  function postJSON(url, body) {
    return fetch(url, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) })
      .then(function (res) { return res.json(); });
  }

  function clearRows() {
    list.total = 0;
    list.buckets = [];
    for (var k = 0; k < 6; k++) list.buckets.push({ pieces: [], length: 0 });
    list.counts = new Map();
    selected = null;
    showDetail();
    refilter();
  }

  // The path and name a row is shown with. A member of a container: the
  // container's name and the path inside, the whole path in the tooltip.
  // Runs in the worker as well, so it uses nothing from around it.
  function shownNames(r) {
    var path = String(r.Path), name = String(r.FileName);
    if (Array.isArray(r.Member) && r.Member.length) {
      var inner = r.Member.map(String).join(' \u203A ');
      name = path.split(/[\\/]/).pop() + ' \u203A ' + inner;
      path += ' \u203A ' + inner;
    }
    return { path: path, name: name };
  }

  // Fetches one answer and packs its rows into one piece per bucket, with
  // the count of rows per status. Runs in the worker as well, so it uses
  // nothing from around it.
  function readAnswer(url, rank) {
    // A poll that never comes back must not stop the polling, which waits for
    // it: after a minute it fails like any other poll, and the next one asks again.
    var opts = typeof AbortSignal !== 'undefined' && AbortSignal.timeout ? { signal: AbortSignal.timeout(60000) } : {};
    return fetch(url, opts).then(function (res) {
      if (!res.ok) throw new Error('status ' + res.status);
      return res.json();
    }).then(function (d) {
      var rows = Array.isArray(d.entries) ? d.entries : [], counts = new Map(), parts = [];
      for (var k = 0; k < 6; k++) parts.push({ text: [], ends: [], score: [], status: [], details: [], seen: new Map(), di: [], at: 0 });
      for (var i = 0; i < rows.length; i++) {
        var r = rows[i], st = r.Status;
        var p = parts[Object.prototype.hasOwnProperty.call(rank, st) ? rank[st] : 5];
        var shown = shownNames(r), path = shown.path, name = shown.name;
        var detail = String(r.Detail === undefined ? '' : r.Detail);
        p.text.push(path, name);
        p.ends.push(p.at += path.length, p.at += name.length);
        p.score.push(r.Score);
        p.status.push(st);
        var d0 = p.seen.get(detail);
        if (d0 === undefined) { d0 = p.details.length; p.details.push(detail); p.seen.set(detail, d0); }
        p.di.push(d0);
        counts.set(st, (counts.get(st) || 0) + 1);
      }
      return {
        scanning: d.scanning, total: d.total, scan: d.scan, progress: d.progress || null, counts: Array.from(counts),
        pieces: parts.map(function (p, k) {
          return { count: p.score.length, text: p.text.join(''), ends: Uint32Array.from(p.ends),
            score: Float64Array.from(p.score), details: p.details, di: Uint32Array.from(p.di),
            status: k === 5 ? p.status : [] };
        })
      };
    });
  }

  function addRows(answer) {
    answer.pieces.forEach(function (piece, k) {
      if (piece.count === 0) return;
      var b = list.buckets[k];
      piece.start = b.length;
      b.pieces.push(piece);
      b.length += piece.count;
      if (filter.found) { filter.work.push([k, piece]); searchSoon(); }
    });
    answer.counts.forEach(function (c) { list.counts.set(c[0], (list.counts.get(c[0]) || 0) + c[1]); });
    list.total = list.buckets.reduce(function (n, b) { return n + b.length; }, 0);
    filter.length = shownLength();
  }

  function pieceAt(b, j) {
    var lo = 0, hi = b.pieces.length - 1;
    while (lo < hi) {
      var mid = (lo + hi + 1) >> 1;
      if (b.pieces[mid].start <= j) lo = mid; else hi = mid - 1;
    }
    return b.pieces[lo];
  }

  // The row at place j of bucket k.
  function rowOf(k, j) {
    var p = pieceAt(list.buckets[k], j), i = j - p.start, e = p.ends, from = i === 0 ? 0 : e[2 * i - 1];
    return { k: k, j: j, Path: p.text.substring(from, e[2 * i]), FileName: p.text.substring(e[2 * i], e[2 * i + 1]),
      Score: p.score[i], Status: k < 5 ? STATUS_OF[k] : p.status[i], Detail: p.details[p.di[i]] };
  }

  function bucketShown(k) { return filter.status === null || STATUS_OF[k] === filter.status; }

  function bucketLength(k) {
    if (!bucketShown(k)) return 0;
    return filter.found ? filter.found[k].n : list.buckets[k].length;
  }

  function shownLength() {
    var n = 0;
    for (var k = 0; k < list.buckets.length; k++) n += bucketLength(k);
    return n;
  }

  // The row at place i of the list as shown.
  function rowAt(i) {
    for (var k = 0; k < list.buckets.length; k++) {
      var n = bucketLength(k);
      if (i >= n) { i -= n; continue; }
      return rowOf(k, filter.found ? filter.found[k].at[i] : i);
    }
    return null;
  }

  // Adds to found[k] the rows of `piece` whose path holds the search text
  // (the name is the path's last part), in one pass of indexOf over the
  // piece's text; a match that runs over a path's end does not count.
  function findIn(k, piece) {
    var f = filter.found[k], q = filter.query, e = piece.ends, n = piece.count;
    if (!bucketShown(k) || n === 0) return;
    if (piece.lower === undefined) {
      var lower = piece.text.toLowerCase();
      // Lower-casing that changes a text's length moves every offset after it:
      // such a piece is searched row by row.
      piece.lower = lower.length === piece.text.length ? lower : null;
    }
    var push = function (i) {
      if (f.n === f.at.length) { var grown = new Uint32Array(Math.max(64, f.at.length * 2)); grown.set(f.at); f.at = grown; }
      f.at[f.n++] = piece.start + i;
    };
    if (piece.lower === null) {
      for (var r = 0; r < n; r++) {
        if (piece.text.substring(r === 0 ? 0 : e[2 * r - 1], e[2 * r]).toLowerCase().indexOf(q) >= 0) push(r);
      }
      return;
    }
    var text = piece.lower, from = 0;
    for (;;) {
      var pos = text.indexOf(q, from);
      if (pos < 0) return;
      // The first row whose path ends after pos.
      var lo = 0, hi = n - 1;
      while (lo < hi) {
        var mid = (lo + hi) >> 1;
        if (e[2 * mid] > pos) hi = mid; else lo = mid + 1;
      }
      var start = lo === 0 ? 0 : e[2 * lo - 1];
      if (e[2 * lo] <= pos) return;             // past the last path
      if (pos < start) { from = start; continue; }  // inside the name after a path
      if (pos + q.length <= e[2 * lo]) { push(lo); from = e[2 * lo + 1]; continue; }
      from = pos + 1;
    }
  }

  // The search runs piece by piece in tasks of a few tens of milliseconds, so
  // that a search over a million rows never holds up the page; the pieces are
  // searched in bucket order, those of later polls after those before.
  var SEARCH_SLICE_MS = 25;
  function refilter() {
    filter.found = null;
    filter.work = [];
    filter.generation = (filter.generation || 0) + 1;
    if (filter.query) {
      filter.found = list.buckets.map(function () { return { at: new Uint32Array(0), n: 0 }; });
      list.buckets.forEach(function (b, k) { b.pieces.forEach(function (p) { filter.work.push([k, p]); }); });
      searchSoon();
    }
    filter.length = shownLength();
  }

  var searchPending = false;
  function searchSoon() {
    if (searchPending) return;
    searchPending = true;
    var generation = filter.generation;
    setTimeout(function () {
      searchPending = false;
      if (generation !== filter.generation || !filter.found) { if (filter.work.length) searchSoon(); return; }
      var until = performance.now() + SEARCH_SLICE_MS;
      while (filter.work.length && performance.now() < until) {
        var w = filter.work.shift();
        findIn(w[0], w[1]);
      }
      filter.length = shownLength();
      renderShown();
      renderRows();
      if (filter.work.length) searchSoon();
    }, 0);
  }

  function rowElement(r) {
    var row = entryElement(r);
    row.dataset.k = r.k;
    row.dataset.j = r.j;
    if (selected && selected.k === r.k && selected.j === r.j) row.classList.add('selected');
    return row;
  }

  // One row as both lists show it: badge, name with its path in the
  // tooltip, folder, reason, score with its confidence in the tooltip.
  function entryElement(r) {
    var row = el('div', 'result');
    row.appendChild(el('span', 'badge' + (own(BADGE, r.Status) ? ' ' + BADGE[r.Status] : ''), visible(r.Status)));
    var file = el('div', 'file');
    var name = el('div', 'name', visible(r.FileName));
    name.setAttribute('title', visible(r.Path));
    file.appendChild(name);
    var sub = el('div', 'sub');
    sub.appendChild(el('span', 'folder', visible(folderOf(r.Path, r.FileName))));
    // A verdict's detail repeats its score; any other row's detail is its reason.
    if (r.Detail && !(r.Status === 'benign' || r.Status === 'ransomware' || r.Status === 'malware')) {
      sub.appendChild(el('span', 'detail', visible(r.Detail)));
    }
    file.appendChild(sub);
    row.appendChild(file);
    var score = el('span', 'score', scoreText(r));
    score.setAttribute('title', scoreTitle(r));
    row.appendChild(score);
    return row;
  }

  function folderOf(path, name) {
    var cut = path.length - name.length;
    if (cut > 0 && path.substring(cut) === name) return path.substring(0, cut).replace(/[\\/]+$/, '') || path.substring(0, cut);
    return path;
  }

  function confidenceOf(detail) {
    var m = /Confidence: (-?[0-9.]+)$/.exec(detail || '');
    return m ? m[1] : null;
  }

  // A row the service answered shows its score, 0 included; "-" is the mark
  // of a row it gave nothing for.
  function scoreText(r) {
    return r.Score > 0 || confidenceOf(r.Detail) !== null ? Number(r.Score).toFixed(4) : '-';
  }

  function scoreTitle(r) {
    var c = confidenceOf(r.Detail);
    if (c === null) return 'Ransomware score: none, the service gave no answer for this file';
    return 'Ransomware score ' + scoreText(r) + ', confidence of the service ' + c;
  }

  function showDetail() {
    var box = $('detail');
    box.textContent = '';
    if (!selected) { box.style.display = 'none'; return; }
    var r = rowOf(selected.k, selected.j);
    var dl = el('dl');
    var c = confidenceOf(r.Detail);
    [['File', r.FileName], ['Folder', folderOf(r.Path, r.FileName)], ['Path', r.Path], ['Status', r.Status || '(none)'],
      ['Ransomware score', scoreText(r)], ['Confidence', c === null ? '-' : c],
      ['Detail', r.Detail || '-']].forEach(function (f) {
      dl.appendChild(el('dt', '', f[0]));
      dl.appendChild(el('dd', '', visible(f[1])));
    });
    box.appendChild(dl);
    box.style.display = 'block';
  }

  function renderCounters() {
    var stats = $('stats');
    stats.textContent = '';
    COUNTERS.forEach(function (c) {
      var box = el('div', 'stat' + (filter.status === c[0] ? ' active' : ''));
      box.dataset.status = c[0];
      box.setAttribute('role', 'button');
      box.setAttribute('tabindex', '0');
      box.setAttribute('title', filter.status === c[0] ? 'Show every row' : 'Show only these rows');
      var num = el('div', 'stat-num', String(list.counts.get(c[0]) || 0));
      num.style.color = c[2];
      box.appendChild(num);
      box.appendChild(el('div', 'stat-label', c[1]));
      stats.appendChild(box);
    });
  }

  function renderShown() {
    var box = $('shown');
    box.textContent = '';
    if (filter.status === null && !filter.query) return;
    box.appendChild(document.createTextNode('Showing ' + filter.length + ' of ' + list.total + ' rows' +
      (filter.work && filter.work.length ? ' (searching...)' : '')));
    var clear = el('a', '', 'Show all');
    clear.addEventListener('click', function () {
      filter.status = null;
      filter.query = '';
      $('search').value = '';
      refilter();
      results.scrollTop = 0;
      render();
    });
    box.appendChild(clear);
  }

  // The list draws only the rows in its view, one more below so that the
  // last drawn row is never the last one seen unless it is the list's last.
  var results = $('results'), noMatch = $('noMatch');
  var space = el('div', 'rows-space'), view = el('div', 'rows-view');
  space.appendChild(view);
  results.appendChild(space);

  function renderRows() {
    var n = filter.length, full = n * ROW_HEIGHT, height = Math.min(full, MAX_SPACE);
    space.style.height = height + 'px';
    var viewHeight = results.clientHeight, top = results.scrollTop;
    var at = top;
    if (full > height && height > viewHeight) at = top * (full - viewHeight) / (height - viewHeight);
    var first = Math.min(Math.floor(at / ROW_HEIGHT), n);
    var last = Math.min(n, first + Math.ceil(viewHeight / ROW_HEIGHT) + 2);
    view.style.top = (top - (at - first * ROW_HEIGHT)) + 'px';
    view.textContent = '';
    for (var i = first; i < last; i++) view.appendChild(rowElement(rowAt(i)));
    var none = n === 0 && list.total > 0 && !(filter.work && filter.work.length);
    noMatch.textContent = none ? (filter.query ? 'No file name or path holds \u201c' + visible($('search').value) + '\u201d' +
      (filter.status ? ' among these rows' : '') : 'No rows of this status') : '';
  }

  function render() {
    renderCounters();
    renderShown();
    renderRows();
  }

  var drawPending = false;
  function redrawSoon() {
    if (drawPending) return;
    drawPending = true;
    requestAnimationFrame(function () { drawPending = false; renderRows(); });
  }
  results.addEventListener('scroll', redrawSoon);
  window.addEventListener('resize', redrawSoon);

  // A row is selected by its bucket and place, which later rows never move:
  // the redraw of each poll keeps it.
  view.addEventListener('click', function (ev) {
    var row = ev.target.closest('.result');
    if (!row) return;
    var k = Number(row.dataset.k), j = Number(row.dataset.j);
    selected = selected && selected.k === k && selected.j === j ? null : { k: k, j: j };
    showDetail();
    renderRows();
    // Below a long list the panel would open out of sight.
    if (selected) $('detail').scrollIntoView({ block: 'nearest' });
  });

  function toggleStatus(st) {
    filter.status = filter.status === st ? null : st;
    refilter();
    results.scrollTop = 0;
    render();
  }
  $('stats').addEventListener('click', function (ev) {
    var box = ev.target.closest('.stat');
    if (box) toggleStatus(box.dataset.status);
  });
  $('stats').addEventListener('keydown', function (ev) {
    var box = ev.target.closest('.stat');
    if (box && (ev.key === 'Enter' || ev.key === ' ')) { ev.preventDefault(); toggleStatus(box.dataset.status); }
  });

  var searchTimer = null;
  $('search').addEventListener('input', function () {
    clearTimeout(searchTimer);
    searchTimer = setTimeout(function () {
      filter.query = $('search').value.toLowerCase();
      refilter();
      results.scrollTop = 0;
      render();
    }, 150);
  });

  // Answers are fetched and parsed by a worker made from this page's own
  // text, so that parsing tens of thousands of rows never holds up the page;
  // where no worker can be had, the page does it itself.
  var reader = null, pending = null;
  try {
    var source = 'var rank = ' + JSON.stringify(RANK) + ';\nvar shownNames = ' + shownNames.toString() + ';\n' +
      'var readAnswer = ' + readAnswer.toString() + ';\n' +
      'onmessage = function (e) { readAnswer(e.data, rank).then(function (a) {' +
      ' postMessage(a, a.pieces.reduce(function (t, p) { return t.concat([p.ends.buffer, p.score.buffer, p.di.buffer]); }, []));' +
      ' }, function () { postMessage(null); }); };';
    reader = new Worker(URL.createObjectURL(new Blob([source], { type: 'text/javascript' })));
    reader.onmessage = function (e) {
      var p = pending;
      pending = null;
      if (p) { if (e.data) p.resolve(e.data); else p.reject(); }
    };
    reader.onerror = function () {
      reader = null;
      if (pending) { pending.reject(); pending = null; }
    };
  } catch (e) { reader = null; }

  function fetchResults(url) {
    if (!reader) return readAnswer(url, RANK);
    return new Promise(function (resolve, reject) {
      pending = { resolve: resolve, reject: reject };
      reader.postMessage(location.origin + url);
    });
  }

  // Takes in one answer: the rows after those held when it continues the
  // same scan, otherwise the whole list from its first row.
  function take(data, askedScan) {
    if (askedScan === null || data.scan !== askedScan) clearRows();
    addRows(data);
    list.scan = typeof data.scan === 'number' ? data.scan : null;
  }

