// Everything of the native host in one include.
#pragma once

#include "hosts/common/files.hpp"
#include "hosts/common/http_client.hpp"
#include "hosts/common/memory_store.hpp"
#include "hosts/common/native_host.hpp"
#include "hosts/common/native_public.hpp"
#include "hosts/common/plugins.hpp"
#include "hosts/common/settings.hpp"
