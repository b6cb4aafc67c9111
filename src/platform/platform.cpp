// Anchor so that th_platform always has a translation unit.
