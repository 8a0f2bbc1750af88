// Boost.JSON and Boost.URL compiled into the cross build (no Boost libraries for Windows here).
#include <boost/json/src.hpp>
#include <boost/url/src.hpp>
