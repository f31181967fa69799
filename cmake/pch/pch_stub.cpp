// The translation unit that carries a precompiled header target's compile flags.
