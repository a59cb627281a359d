window.fixtureDeep = 1;
