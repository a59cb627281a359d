// Resolves with whether an image source loads under the page's policy.
window.imageLoads = function (src) {
  return new Promise(function (resolve) {
    var img = new Image();
    img.onload = function () { resolve(true); };
    img.onerror = function () { resolve(false); };
    img.src = src;
  });
};
