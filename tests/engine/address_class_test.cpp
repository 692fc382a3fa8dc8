// The kinds of call targets and logins, as the controller and the login tell
// them apart.
#include "AddressClass.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

struct Case {
    const char *text;
    int expected;
};

void PrintTo(const Case &c, std::ostream *os) { *os << '"' << (c.text ? c.text : "(null)") << "\" -> " << c.expected; }

class Classify : public ::testing::TestWithParam<Case> { };

TEST_P(Classify, TextGetsItsClass) { EXPECT_EQ(GetParam().expected, classifyAddress(GetParam().text)); }

INSTANTIATE_TEST_SUITE_P(
    Addresses, Classify,
    ::testing::Values(Case{nullptr, ADDRESS_NONE}, Case{"", ADDRESS_INVALID},
                      // E-mail: one at sign, a dot after it, no space and no colon.
                      Case{"anna@example.com", ADDRESS_EMAIL}, Case{"anna.berg@mail.example.org", ADDRESS_EMAIL},
                      Case{"a+b@example.com", ADDRESS_EMAIL}, Case{"jörg@example.de", ADDRESS_EMAIL},
                      Case{"anna@example", ADDRESS_INVALID}, Case{"anna.berg@example", ADDRESS_INVALID},
                      Case{"anna@@example.com", ADDRESS_INVALID}, Case{"anna@b@example.com", ADDRESS_INVALID},
                      Case{"anna @example.com", ADDRESS_INVALID}, Case{"anna\t@example.com", ADDRESS_INVALID},
                      Case{"anna@example.com:80", ADDRESS_INVALID}, Case{"@", ADDRESS_INVALID},
                      // Plain names: letters (of any script), with or without digits.
                      Case{"anna", ADDRESS_NAME}, Case{"anna2", ADDRESS_NAME}, Case{"Anna Berg", ADDRESS_NAME},
                      Case{"anna,ben", ADDRESS_NAME}, Case{"Jörg", ADDRESS_NAME}, Case{"北京", ADDRESS_NAME},
                      Case{"anna/office", ADDRESS_NAME},
                      // Neither digits nor letters.
                      Case{".", ADDRESS_INVALID}, Case{"-", ADDRESS_INVALID}, Case{"...", ADDRESS_INVALID},
                      Case{" ", ADDRESS_INVALID}, Case{",", ADDRESS_INVALID},
                      // IPv4, with or without a port.
                      Case{"192.0.2.1", ADDRESS_IPV4}, Case{"127.0.0.1", ADDRESS_IPV4},
                      Case{"192.0.2.1:5700", ADDRESS_IPV4_PORT}, Case{"192.0.2", ADDRESS_INVALID},
                      Case{"192.0.2.1.7", ADDRESS_INVALID}, Case{"192.0.2.1:5700:1", ADDRESS_INVALID},
                      Case{"192.0.2.1 ", ADDRESS_INVALID}, Case{"192-0.2.1.3", ADDRESS_INVALID},
                      Case{"192.0.2.1/24", ADDRESS_INVALID},
                      // IPv6 in its digits-and-colons form; hexadecimal letters make it a name.
                      Case{"::1", ADDRESS_IPV6}, Case{"2001::1", ADDRESS_IPV6}, Case{"fe80::1", ADDRESS_NAME},
                      Case{"::ffff:192.0.2.1", ADDRESS_NAME}, Case{"::192.0.2.1", ADDRESS_INVALID},
                      Case{"[::1]:5700", ADDRESS_INVALID},
                      // Telephone numbers: digits and dashes, no dots or spaces.
                      Case{"0049-30-1234", ADDRESS_TELEPHONE}, Case{"12345", ADDRESS_TELEPHONE},
                      Case{"030 1234", ADDRESS_INVALID}, Case{"+49-30-1234", ADDRESS_INVALID},
                      Case{"030.1234", ADDRESS_INVALID},
                      // Digits with anything else.
                      Case{"1,2", ADDRESS_INVALID}, Case{"12#", ADDRESS_INVALID}, Case{"12\xff", ADDRESS_INVALID},
                      Case{"1@2", ADDRESS_INVALID}));

TEST(ClassifyLong, LongTextsAreClassifiedWhole)
{
    EXPECT_EQ(ADDRESS_NAME, classifyAddress(std::string(100000, 'a').c_str()));
    EXPECT_EQ(ADDRESS_TELEPHONE, classifyAddress(std::string(100000, '7').c_str()));
    EXPECT_EQ(ADDRESS_EMAIL, classifyAddress((std::string(5000, 'a') + "@example.com").c_str()));
    // A zero byte ends the text.
    const char withZero[] = "192.0.2.1\0:5700";
    EXPECT_EQ(ADDRESS_IPV4, classifyAddress(withZero));
}

} // namespace
