/* The site's table of contents ("On this page") without the network.
 *
 * pkgdown's own script calls Toc.init() (bootstrap-toc) and $.fn.headroom(),
 * both loaded from CDNs. On a copy of the site opened offline they are
 * missing, the first call throws, and "On this page" stays empty. Where they
 * did not load, these stand-ins take their place: the headings of the page
 * (levels 2 and 3) become the list. The copy buttons and the search still
 * need the network.
 */
(function($) {
  if (!$) return;
  if (!$.fn.headroom) {
    $.fn.headroom = function() { return this; };
  }
  // the copy buttons and the search need their libraries: without them they
  // stay off, and the rest of pkgdown's script still runs
  if (!window.ClipboardJS) {
    window.ClipboardJS = { isSupported: function() { return false; } };
  }
  if (!window.Toc) {
    window.Toc = {
      init: function(options) {
        var $nav = options.$nav;
        if (!$nav || !$nav.length) return;
        var $list = $('<ul class="nav nav-pills flex-column"></ul>');
        options.$scope.filter("h2, h3").each(function() {
          var $heading = $(this);
          var id = $heading.attr("id") || $heading.closest("[id]").attr("id");
          if (!id) return;
          var $link = $('<a class="nav-link"></a>').attr("href", "#" + id).text($heading.text());
          var $item = $('<li class="nav-item"></li>').append($link);
          if (this.tagName === "H3") $link.addClass("ms-3");
          $list.append($item);
        });
        $nav.append($list);
      }
    };
  }
})(window.jQuery);
