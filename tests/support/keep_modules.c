/*
 * Preloaded into sanitizer test runs: libraries are never unloaded.
 *
 * Mesa's GL driver (and whatever it pulls in) is dlclose'd before the leak
 * check runs. A block it still holds then has a stack of addresses in no
 * mapped module, which LeakSanitizer prints as "<unknown module>" and no
 * suppression can name. Kept mapped, the library's own name shows, and
 * tests/lsan.supp suppresses it by that name while leaks of ours still fail.
 */
int dlclose(void *handle)
{
    (void)handle;
    return 0;
}
