/*
 * Builds small property trees with SetChild and the index operator, then reads them back by name,
 * by position and through the typed getters. Children keep the order in which they were first set,
 * and a getter that cannot convert a value returns the fallback it was given.
 */
#include "platform/foundation/Property.h"

#include <gtest/gtest.h>

namespace Quolin::Core {
namespace {

TEST(Property, HoldsANamedTreeOfValues)
{
    Property tree("preset");
    tree.SetChild("name", std::string("h264"));
    tree.SetChild("quality", 14);
    tree.SetChild("interval", 30LL);
    // Indexing a name that is not there yet adds it, so options becomes the fourth child.
    tree["options"].SetChild("preset", "ultrafast");

    EXPECT_EQ(tree.GetName(), "preset");
    EXPECT_EQ(tree["name"].GetString(), "h264");
    EXPECT_EQ(tree["quality"].GetInt(), 14);
    EXPECT_EQ(tree["interval"].GetInt64(), 30);
    EXPECT_EQ(tree["options"]["preset"].GetString(), "ultrafast");
    ASSERT_EQ(tree.GetChildren().size(), 4u);
    EXPECT_EQ(tree.GetChildren()[3].GetName(), "options");
}

TEST(Property, SettingAChildAgainReplacesItsValueInPlace)
{
    Property tree;
    tree.SetChild("mode", std::string("cbr"));
    tree.SetChild("other", 1);
    tree.SetChild("mode", std::string("vbr"));
    ASSERT_EQ(tree.GetChildren().size(), 2u);
    EXPECT_EQ(tree.GetChildren()[0].GetString(), "vbr");
}

TEST(Property, ReadersConvertBetweenKindsAndFallBack)
{
    Property tree;
    tree.SetChild("text", std::string("42"));
    tree.SetChild("word", std::string("fast"));
    tree.SetChild("big", 5000000000LL);

    EXPECT_EQ(tree["text"].GetInt(), 42);
    // Text that is not a number gives the fallback, not 0.
    EXPECT_EQ(tree["word"].GetInt(-1), -1);
    EXPECT_EQ(tree["big"].GetString(), "5000000000");
    EXPECT_EQ(tree["big"].GetInt(-1), -1);  // does not fit an int
    EXPECT_EQ(tree["missing"].GetString("none"), "none");
    EXPECT_FALSE(tree["missing"].HasValue());
    // A lookup that reports a missing child as null.
    EXPECT_EQ(tree.FindChild("absent"), nullptr);
}

}  // namespace
}  // namespace Quolin::Core
