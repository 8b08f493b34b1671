// Constants fixed when the program is built: product name, version, build
// number and the source revision (the short commit identifier of the
// checkout it was built from, "unknown" outside a git checkout). The build
// (cmake/VelmoraBuildInfo.cmake) generates their definitions; the texts have
// static storage and are never freed.
//
//   std::printf("%s v%s build %s [%s]\n", KTAppProductName(), KTAppVersion(),
//               KTAppBuildNumber(), KTAppSourceRevision());
#pragma once

const char* KTAppProductName();    // "Velmora"
const char* KTAppVersion();        // "1.0.0"
const char* KTAppBuildNumber();    // "1000.00.01"
const char* KTAppSourceRevision(); // e.g. "1a2b3c4d"

// The address of one of the maker's services, by name: a build setting,
// empty by default, which turns the feature that uses it off. "" for a
// name the build does not know.
//   "support"         the technical-support web page (VELMORA_SUPPORT_PAGE_URL)
//   "support_upload"  where support logs are sent (VELMORA_SUPPORT_UPLOAD_URL)
//   "secureboot"      the page on starting a copied system with Secure Boot on
//                     (VELMORA_SECURE_BOOT_HELP_URL)
//   "updates"         the update service whose signed feed a bundle that
//                     installed itself reads (VELMORA_UPDATE_SERVICE_URL)
//   "offers"          the maker's drive offers page of the Speed Test page
//                     (VELMORA_OFFERS_PAGE_URL)
//   "installer"       the Debian installer's page offered by the Ignivane page
//                     (VELMORA_DEBIAN_INSTALLER_URL)
//   "iconpacks"       the signed list of downloadable icon packs
//                     (VELMORA_ICON_PACK_LIST_URL)
//   "promo"           the promotion service the agent's offers and web
//                     alerts ask, only after the user's usage-data consent
//                     (VELMORA_PROMO_SERVICE_URL)
const char* KTServiceAddress(const char* service);

// KTServiceAddress("support_upload"): "" (the default) when the build sets
// none, and then nothing is sent.
const char* KTAppSupportUploadURL();
// Build setting VELMORA_SUPPORT_NOREPLY_ADDRESS: the sender named by crash
// reports sent without a window; "" when the build sets none.
const char* KTAppSupportNoReplyAddress();
