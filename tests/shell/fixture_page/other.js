window.fixtureOther = true;
