/* a stand-in for a vendored library */
var fixtureVendor = function () { return 42; };
