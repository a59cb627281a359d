document.getElementById("state").textContent = "загружено";
