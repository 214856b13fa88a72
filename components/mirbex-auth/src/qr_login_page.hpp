/*
 * Holds the browser side of a QR login as one fixed HTML page. Its script takes the token from the
 * query string, posts it as JSON and, on success, goes to the start page after one second; a
 * missing token or a refusal is shown in the status line.
 */
#pragma once
// The page of GET /qr-login: completes a QR login in the browser.

#include <string_view>

namespace mirbex::auth {

// The script goes by the success field of the body, not by the HTTP status, so a refusal must also
// be JSON to have its error text shown; any other body ends in the catch branch. Messages are set
// through textContent, so markup in them appears as plain text.
inline constexpr std::string_view kQrLoginPage = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="UTF-8">
<meta name="viewport" content="width=device-width, initial-scale=1.0">
<title>QR Login - Mirbex</title>
<style>
body { margin: 0; min-height: 100vh; display: flex; align-items: center; justify-content: center;
  background: #f3f4f6; font-family: -apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, sans-serif; }
.card { background: #fff; max-width: 400px; width: 90%; padding: 32px; border-radius: 12px;
  box-shadow: 0 4px 12px rgba(0, 0, 0, 0.08); text-align: center; }
h1 { margin: 0 0 16px; font-size: 24px; }
#status { color: #6b7280; }
</style>
</head>
<body>
<div class="card">
<h1>Mirbex</h1>
<p id="status">Processing login...</p>
</div>
<script>
(function () {
  var status = document.getElementById('status');
  function show(text, color) { status.textContent = text; status.style.color = color; }
  var token = new URLSearchParams(window.location.search).get('token');
  if (!token) { show('Error: No token provided', '#dc2626'); return; }
  fetch('/api/auth/qr-login', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ qr_token: token })
  }).then(function (response) { return response.json(); }).then(function (data) {
    if (data && data.success === true) {
      show('Login successful! Redirecting...', '#16a34a');
      setTimeout(function () { window.location.href = '/'; }, 1000);
    } else {
      show('Login failed: ' + ((data && data.error) || 'Unknown error'), '#dc2626');
    }
  }).catch(function (error) { show('Error: ' + error.message, '#dc2626'); });
})();
</script>
</body>
</html>
)html";

}  // namespace mirbex::auth
