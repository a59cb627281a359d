// Runs as the page's own script: proves external scripts of the origin run under the policy.
window.pageScriptRan = true;
var clicks = 0;
document.getElementById('press').addEventListener('click', function () {
  clicks += 1;
  document.getElementById('clicks').textContent = String(clicks);
});
