(function () {
  "use strict";
  var root = document.documentElement, errors = 0;
  function noteError() { root.setAttribute("data-script-errors", String(++errors)); }
  window.addEventListener("error", noteError, true);
  // Anything the page tried to fetch, which its policy refuses.
  document.addEventListener("securitypolicyviolation", noteError);
  var nameFilter = document.getElementById("name-filter");
  var statusFilter = document.getElementById("status-filter");
  var shownCount = document.getElementById("shown-count");
  var groups = [].slice.call(document.querySelectorAll("tbody.group"));
  var differenceButtons = [].slice.call(document.querySelectorAll("button[data-difference]"));
  // Shows the items whose name holds the typed text (in any case) and whose status is the one
  // chosen; a folder shows while one of its items does.
  function filter() {
    var text = nameFilter.value.toLowerCase(), status = statusFilter.value, shown = 0, total = 0;
    groups.forEach(function (group) {
      var any = false;
      [].forEach.call(group.querySelectorAll("tr[data-name]"), function (row) {
        var wanted = row.getAttribute("data-name").toLowerCase().indexOf(text) >= 0
          && (!status || row.getAttribute("data-status") === status);
        row.hidden = !wanted;
        any = any || wanted;
        total++;
        if (wanted) shown++;
      });
      group.hidden = !any;
    });
    shownCount.textContent = shown + " / " + total;
    root.setAttribute("data-shown", String(shown));
  }
  function chooseDifference(choice) {
    root.setAttribute("data-difference", choice);
    differenceButtons.forEach(function (button) {
      button.classList.toggle("on", button.getAttribute("data-difference") === choice);
    });
  }
  nameFilter.addEventListener("input", filter);
  statusFilter.addEventListener("change", filter);
  differenceButtons.forEach(function (button) {
    button.addEventListener("click", function () { chooseDifference(button.getAttribute("data-difference")); });
  });
  window.addEventListener("load", function () {
    var broken = 0;
    [].forEach.call(document.images, function (image) {
      if (!image.complete || !image.naturalWidth) broken++;
    });
    root.setAttribute("data-images", String(document.images.length));
    root.setAttribute("data-broken-images", String(broken));
    chooseDifference(location.hash === "#marked" ? "marked" : "fill");
    filter();
    root.setAttribute("data-index-state", "ready");
  });
})();
