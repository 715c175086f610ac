// Checks of the shared definitions every unit relies on.
#include "fsmutils.h"

#include <gtest/gtest.h>

TEST(Layout, StatusCodesKeepTheirValues)
{
    EXPECT_EQ(FU_OK, 0u);
    EXPECT_EQ(FU_ERR_BAD_ARG, 15u);
    EXPECT_EQ(FU_MSG_CONSUMED, 21u);
    EXPECT_EQ(FU_ERR_CQ_SEARCH_LIMIT, 66u);
    EXPECT_EQ(FU_UUID, 53u);
}
