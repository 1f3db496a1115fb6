// Everything of the native host in one include.
#pragma once

#include "host/native/files.hpp"
#include "host/native/http_client.hpp"
#include "host/native/memory_store.hpp"
#include "host/native/native_host.hpp"
#include "host/native/native_public.hpp"
#include "host/native/plugins.hpp"
#include "host/native/redis_store.hpp"
#include "host/native/settings.hpp"
