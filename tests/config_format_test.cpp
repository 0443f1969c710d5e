// The file's number forms as the plug-in reads and writes them, on every system it is built for:
// the C library's conversions on POSIX, the C++ ones on Windows.
#include "config_format.h"

#include <gtest/gtest.h>

#include <clocale>
#include <optional>
#include <string>

namespace {

#if defined(_WIN32)
const char* const kDecimalCommaLocales[] = {"German_Germany.1252", "French_France.1252"};
#else
const char* const kDecimalCommaLocales[] = {"de_DE.UTF-8", "fr_FR.UTF-8"};
#endif

// What one number of a file becomes, as the next save writes it; "refused" when its line would be
// passed over. Read and written by the plug-in's own conversions, unclamped by any setting's range
// (the whole file's path through the plug-in, ranges included, is in config_file_test.cpp).
std::string numberAfterLoading(const std::string& value) {
    const std::optional<float> number = readNumber(value);
    return number ? writeNumber(*number) : "refused";
}

struct NumberCase {
    const char* name;
    std::string value;
    const char* saved;
};

TEST(ConfigFile, NumbersReadAsTheNearestFloat) {
    const std::string zeros(100000, '0');
    const std::string halfwayToTheSmallest =  // 2^-150, exactly
        "7.00649232162408535461864791644958065640130970938257885878534141944895541342930300743"
        "319094181060791015625e-46";
    const NumberCase cases[] = {
        {"the smallest subnormal", "1.4e-45", "1.4013e-45"},
        {"nearer the smallest subnormal than zero", "7.1e-46", "1.4013e-45"},
        {"nearer zero than the smallest subnormal", "7e-46", "0"},
        {"far below every float, and below every double", "-1e-400", "-0"},
        {"a subnormal in hexadecimal", "0x1p-140", "7.17465e-43"},
        {"hexadecimal halfway to the smallest subnormal goes to zero", "0x1p-150", "0"},
        {"hexadecimal just past halfway", "0x1.000001p-150", "1.4013e-45"},
        {"hexadecimal past halfway by a bit beyond 64", "0x1.00000000000000000001p-150",
         "1.4013e-45"},
        {"hexadecimal halfway between subnormals goes to the even one", "0x1.8p-149", "2.8026e-45"},
        {"and down to the even one", "0x1.4p-148", "2.8026e-45"},
        {"hexadecimal just short of halfway", "0x1.7fffffffffffffffffffffp-149", "1.4013e-45"},
        {"the largest float", "0x1.fffffep127", "3.40282e+38"},
        {"just short of halfway beyond the largest float", "0x1.fffffefffffffffffffp127",
         "3.40282e+38"},
        {"halfway beyond the largest float overflows", "0x1.ffffffp127", "refused"},
        {"halfway to the smallest subnormal, every digit", halfwayToTheSmallest, "0"},
        {"a digit past it, 110 digits on",
         halfwayToTheSmallest.substr(0, halfwayToTheSmallest.size() - 4) + "000001e-46",
         "1.4013e-45"},
        {"halfway beyond the largest float, every digit", "340282356779733661637539395458142568448",
         "refused"},
        {"just short of it", "340282356779733661637539395458142568447.9999", "3.40282e+38"},
        {"100,000 digits before the point", "1" + zeros + "e-100000", "1"},
        {"100,000 zeros after the point", "0." + zeros + "125e100000", "0.125"},
        {"100,000 digits, too large", "1" + zeros, "refused"},
        {"100,000 hexadecimal digits", "0x1" + zeros + "p-400000", "1"},
        {"100,000 hexadecimal zeros after the point", "0x0." + zeros.substr(1) + "8p399997", "1"},
        {"far too small, by twenty digits of exponent", "1e-99999999999999999999", "0"},
        {"far too large, by twenty digits of exponent", "1e99999999999999999999", "refused"},
        {"digits before the point, far too small", "12345e-50", "0"},
        {"zeros after the point, far too small", "0.0001e-45", "0"},
        {"not a number", "nan", "refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(numberAfterLoading(c.value), c.saved);
    }
}

// A host may set a locale with a decimal comma for the whole process; the file keeps its points,
// and the process keeps its locale.
TEST(ConfigFile, NumberFormsUnderADecimalCommaLocale) {
    const std::string previous = std::setlocale(LC_ALL, nullptr);
    const NumberCase cases[] = {
        {"a fraction", "-12.75", "-12.75"},     {"a comma ends the number", "1,5", "1"},
        {"an exponent", "2.5e-3", "0.0025"},    {"hexadecimal", "0x1.8p1", "3"},
        {"a subnormal", "1e-45", "1.4013e-45"}, {"six digits", "123456789", "1.23457e+08"},
        {"overflow", "1e39", "refused"},
    };
    int locales = 0;
    for (const char* locale : kDecimalCommaLocales) {
        SCOPED_TRACE(locale);
        if (!std::setlocale(LC_ALL, locale)) continue;
        ++locales;
        ASSERT_STREQ(std::localeconv()->decimal_point, ",");
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(numberAfterLoading(c.value), c.saved);
        }
        EXPECT_STREQ(std::setlocale(LC_ALL, nullptr), locale);
        EXPECT_STREQ(std::localeconv()->decimal_point, ",");
    }
    std::setlocale(LC_ALL, previous.c_str());
    if (locales == 0) GTEST_SKIP() << "no German or French locale on this machine";
}

}  // namespace
