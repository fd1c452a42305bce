
(function () {
  "use strict";
  var root = document.documentElement, errors = 0;
  function noteError() { root.setAttribute("data-script-errors", String(++errors)); }
  window.addEventListener("error", noteError, true);
  // Anything the page tried to fetch, which its policy refuses.
  document.addEventListener("securitypolicyviolation", noteError);
  var figures = [].slice.call(document.querySelectorAll("figure.frame"));
  var viewer = document.getElementById("viewer"), stage = document.getElementById("stage");
  var title = document.getElementById("viewer-title"), hint = document.getElementById("viewer-hint");
  var fade = document.getElementById("fade"), fadeBox = document.getElementById("fade-box");
  var views = ["side", "flip", "overlay"], current = -1, view = "side", flipped = false;
  // The difference shows in the fill colour or marked on grey, as the buttons choose.
  var differenceButtons = [].slice.call(document.querySelectorAll("button[data-difference]"));
  function chooseDifference(choice) {
    root.setAttribute("data-difference", choice);
    differenceButtons.forEach(function (button) {
      button.classList.toggle("on", button.getAttribute("data-difference") === choice);
    });
    if (current >= 0) show();
  }
  differenceButtons.forEach(function (button) {
    button.addEventListener("click", function () { chooseDifference(button.getAttribute("data-difference")); });
  });
  function picture(figure, kind) {
    if (kind === "difference" && root.getAttribute("data-difference") === "marked") kind = "marked";
    return figure.querySelector('.pic[data-image="' + kind + '"]').cloneNode(true);
  }
  function show() {
    var figure = figures[current];
    stage.textContent = "";
    stage.className = view;
    title.textContent = figure.querySelector("figcaption").textContent;
    [].forEach.call(viewer.querySelectorAll("button[data-view]"), function (button) {
      button.classList.toggle("on", button.getAttribute("data-view") === view);
    });
    fadeBox.hidden = view !== "overlay";
    hint.textContent = view === "flip" ? viewer.getAttribute("data-flip-hint") : viewer.getAttribute("data-keys-hint");
    if (view === "side") {
      ["video1", "video2", "difference"].forEach(function (kind) {
        var shown = picture(figure, kind);
        shown.style.flexGrow = shown.getAttribute("data-width");
        stage.appendChild(shown);
      });
    } else if (view === "flip") {
      stage.appendChild(picture(figure, flipped ? "video2" : "video1"));
    } else {
      var base = picture(figure, "video1"), over = picture(figure, "difference");
      over.classList.add("over");
      over.style.width = (100 * over.getAttribute("data-width") / base.getAttribute("data-width")) + "%";
      over.style.opacity = fade.value / 100;
      base.appendChild(over);
      stage.appendChild(base);
    }
    root.setAttribute("data-viewer", current + "-" + view + (flipped ? "-flipped" : ""));
  }
  function open(index, chosenView) {
    if (!figures.length) return;
    current = (index + figures.length) % figures.length;
    if (chosenView) view = chosenView;
    flipped = false;
    viewer.hidden = false;
    show();
  }
  function close() {
    viewer.hidden = true;
    current = -1;
    root.removeAttribute("data-viewer");
  }
  function choose(chosenView) {
    view = chosenView;
    flipped = false;
    show();
  }
  figures.forEach(function (figure, index) {
    figure.addEventListener("click", function () { open(index); });
  });
  [].forEach.call(document.querySelectorAll(".chart .pick"), function (pick) {
    pick.addEventListener("click", function () { open(Number(pick.getAttribute("data-index"))); });
  });
  [].forEach.call(viewer.querySelectorAll("button[data-view]"), function (button) {
    button.addEventListener("click", function () { choose(button.getAttribute("data-view")); });
  });
  document.getElementById("viewer-close").addEventListener("click", close);
  document.getElementById("viewer-previous").addEventListener("click", function () { open(current - 1, view); });
  document.getElementById("viewer-next").addEventListener("click", function () { open(current + 1, view); });
  stage.addEventListener("click", function () {
    if (view === "flip") { flipped = !flipped; show(); }
  });
  fade.addEventListener("input", function () {
    var over = stage.querySelector(".over");
    if (over) over.style.opacity = fade.value / 100;
  });
  document.addEventListener("keydown", function (event) {
    if (current < 0 || event.altKey || event.ctrlKey || event.metaKey) return;
    var key = event.key;
    if (key === "Escape") close();
    else if (key === "ArrowLeft") open(current - 1, view);
    else if (key === "ArrowRight") open(current + 1, view);
    else if (key === "1" || key === "2" || key === "3") choose(views[Number(key) - 1]);
    else if (key === " " || key === "f") { if (view !== "flip") choose("flip"); else { flipped = !flipped; show(); } }
    else return;
    event.preventDefault();
  });
  window.addEventListener("load", function () {
    var broken = 0;
    [].forEach.call(document.images, function (image) {
      if (!image.complete || !image.naturalWidth) broken++;
    });
    root.setAttribute("data-images", String(document.images.length));
    // #marked, or #frame-2-overlay-marked: the differences marked on grey.
    if (/(^#|-)marked$/.test(location.hash)) chooseDifference("marked");
    else chooseDifference("fill");
    root.setAttribute("data-broken-images", String(broken));
    // #frame-2 or #frame-2-overlay opens that frame: a link to one frame of the report.
    var wanted = /^#frame-(\d+)(?:-(side|flip|overlay))?(?:-marked)?$/.exec(location.hash);
    if (wanted && figures[Number(wanted[1])]) open(Number(wanted[1]), wanted[2]);
    root.setAttribute("data-report-state", "ready");
  });
})();
