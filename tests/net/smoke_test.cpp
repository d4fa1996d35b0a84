/*
 * Compiles both socket headers and checks that a new TWSocket starts closed.
 */
#include <gtest/gtest.h>
#include "net/twsocket.h"
#include "net/wsocket_server.h"
TEST(Smoke, Builds) { mk::TWSocket s; EXPECT_EQ(s.State(), mk::wsClosed); }
