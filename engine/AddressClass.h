// What kind of call target or login a text is: the controller dials only a
// dotted IPv4 lookup address directly, and the login treats an e-mail
// address differently from a plain user name.
#pragma once

enum AddressClass {
    ADDRESS_NONE = 0, // no text at all
    ADDRESS_INVALID = 1,
    ADDRESS_EMAIL = 2,
    ADDRESS_TELEPHONE = 3, // digits with dashes (or a colon) only
    ADDRESS_IPV4 = 4,
    ADDRESS_IPV4_PORT = 5,
    ADDRESS_NAME = 6,
    ADDRESS_IPV6 = 7, // colons and digits only, e.g. "::1"
};

// Classifies a zero-terminated UTF-8 text (null gives ADDRESS_NONE). Letters
// are those of any script; digits are the ASCII ones; every white-space
// character counts as a space. Bytes that are not valid UTF-8 count as other
// characters.
int classifyAddress(const char *text);
