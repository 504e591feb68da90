/* The "On this page" list of a page's sections. pkgdown's script asks for it
 * as Toc.init({$nav: ..., $scope: ...}): one link per heading in the scope,
 * deeper headings nested under the one above, headings marked
 * data-toc-skip left out. Bootstrap's scrollspy then marks the section in
 * view. */
(function ($) {
  "use strict";

  function headingText(heading) {
    var copy = $(heading).clone();
    copy.find(".anchor").remove();
    return $(heading).attr("data-toc-text") || $.trim(copy.text());
  }

  // Headings without an id get one made from their text, unique on the page.
  function headingId(heading) {
    if (heading.id) return heading.id;
    var base = headingText(heading).toLowerCase().replace(/[^a-z0-9]+/g, "-")
      .replace(/^-|-$/g, "") || "section";
    var id = base;
    for (var i = 1; document.getElementById(id); i++) id = base + "-" + i;
    heading.id = id;
    return id;
  }

  function newList() {
    return $("<ul class='nav nav-pills flex-column'></ul>");
  }

  window.Toc = {
    init: function (options) {
      var $nav = options.$nav;
      if (!$nav || $nav.length === 0) return;
      var top = newList();
      // The lists open, innermost last: their heading level and last item.
      var open = [{ level: null, list: top, item: null }];
      options.$scope.each(function () {
        if (this.hasAttribute("data-toc-skip")) return;
        var level = parseInt(this.tagName.substring(1), 10);
        while (open.length > 1 && open[open.length - 1].level > level) open.pop();
        var current = open[open.length - 1];
        if (current.level === null) current.level = level;
        if (level > current.level && current.item) {
          var nested = newList();
          current.item.append(nested);
          current = { level: level, list: nested, item: null };
          open.push(current);
        }
        var link = $("<a class='nav-link'></a>")
          .attr("href", "#" + headingId(this))
          .text(headingText(this));
        current.item = $("<li class='nav-item'></li>").append(link);
        current.list.append(current.item);
      });
      if (top.children().length > 0) $nav.append(top);
    }
  };
})(window.jQuery);
